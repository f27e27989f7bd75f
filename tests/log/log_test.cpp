#include "zem/log.hpp"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// A field value that counts how often it is formatted.
struct Counted {
  int value = 0;
};
std::atomic<int> formatted{0};

}  // namespace

template <>
struct fmt::formatter<Counted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const Counted& c, fmt::format_context& ctx) const {
    formatted.fetch_add(1);
    return fmt::format_to(ctx.out(), "Counted({})", c.value);
  }
};

namespace zem::log {
namespace {

// Every test starts and ends with no sink and the default maximum level.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uninstall_sink();
    set_max_level(Level::Trace);
    formatted = 0;
  }
  void TearDown() override {
    uninstall_sink();
    set_max_level(Level::Trace);
  }

  CapturingSink sink;
};

TEST_F(LogTest, WithoutSinkNothingIsFormatted) {
  EXPECT_FALSE(enabled(Level::Error));
  emit("zem_compiler", Level::Error, "dropped", field("value", Counted{1}));
  EXPECT_EQ(formatted, 0);

  sink.install();
  uninstall_sink();
  emit("zem_compiler", Level::Error, "dropped", field("value", Counted{1}));
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(LogTest, EventCarriesTargetLevelMessageAndFieldsInOrder) {
  sink.install();
  const std::vector<std::uint32_t> rows{1, 2};
  emit("zem_exchange", Level::Debug, "assembled", field("count", std::uint32_t{7}),
       field("rows", rows), field("item", Counted{3}));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.target, "zem_exchange");
  EXPECT_EQ(e.level, Level::Debug);
  EXPECT_EQ(e.message, "assembled");
  ASSERT_EQ(e.fields.size(), 3u);
  EXPECT_EQ(e.fields[0], (Field{"count", FieldValue(std::uint64_t{7})}));
  EXPECT_EQ(e.fields[1], (Field{"rows", FieldValue(std::string("[1, 2]"))}));
  EXPECT_EQ(e.fields[2], (Field{"item", FieldValue(std::string("Counted(3)"))}));
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(e.field("rows"), &e.fields[1]);
  EXPECT_EQ(e.field("missing"), nullptr);
}

TEST_F(LogTest, UnsignedFieldsAreNumbersAndOthersDebugPrints) {
  sink.install();
  emit("t", Level::Info, "m", field("u8", std::uint8_t{200}), field("u16", std::uint16_t{65535}),
       field("u64", std::uint64_t{1} << 40), field("size", std::size_t{5}),
       field("signed", std::int32_t{-3}), field("flag", true), field("char", 'x'));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& fields = events[0].fields;
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].value, FieldValue(std::uint64_t{200}));
  EXPECT_EQ(fields[1].value, FieldValue(std::uint64_t{65535}));
  EXPECT_EQ(fields[2].value, FieldValue(std::uint64_t{1} << 40));
  EXPECT_EQ(fields[3].value, FieldValue(std::uint64_t{5}));
  EXPECT_EQ(fields[4].value, FieldValue(std::string("-3")));
  EXPECT_EQ(fields[5].value, FieldValue(std::string("true")));
  EXPECT_EQ(fields[6].value, FieldValue(std::string("x")));
}

TEST_F(LogTest, MaxLevelFiltersMoreVerboseEventsBeforeFormatting) {
  sink.install();
  set_max_level(Level::Info);
  EXPECT_EQ(max_level(), Level::Info);
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    emit("t", level, fmt::format("{}", level), field("value", Counted{}));
  }
  std::vector<std::string> messages;
  for (const Event& e : sink.events()) messages.push_back(e.message);
  EXPECT_THAT(messages, ::testing::ElementsAre("ERROR", "WARN", "INFO"));
  EXPECT_EQ(formatted, 3);

  set_max_level(Level::Error);
  EXPECT_FALSE(enabled(Level::Warn));
  EXPECT_TRUE(enabled(Level::Error));
}

TEST_F(LogTest, CapturingSinkSelectsClearsAndIsReplacedByAnother) {
  sink.install();
  emit("t", Level::Info, "a");
  emit("t", Level::Info, "b", field("n", 1u));
  emit("t", Level::Info, "a", field("n", 2u));
  const auto a = sink.with_message("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0].fields.empty());
  EXPECT_EQ(a[1].fields[0].value, FieldValue(std::uint64_t{2}));

  sink.clear();
  EXPECT_TRUE(sink.events().empty());

  // A second sink replaces the first: events reach only the one installed last.
  CapturingSink other;
  other.install();
  emit("t", Level::Info, "c");
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(other.events().size(), 1u);
}

TEST_F(LogTest, CustomSinkAndEmptyFunctionUninstalls) {
  int calls = 0;
  install_sink([&calls](const Event&) { ++calls; });
  emit("t", Level::Warn, "m");
  install_sink(Sink{});
  emit("t", Level::Warn, "m");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(enabled(Level::Error));
}

TEST_F(LogTest, ConcurrentEmissionKeepsEveryEventWhole) {
  sink.install();
  constexpr unsigned kThreads = 8;
  constexpr unsigned kEvents = 500;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (unsigned i = 0; i < kEvents; ++i) {
        emit("t", Level::Debug, "tick", field("thread", t), field("index", i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const auto events = sink.events();
  ASSERT_EQ(events.size(), kThreads * kEvents);
  // Per thread, events arrive whole and in that thread's emission order.
  std::vector<std::uint64_t> next(kThreads, 0);
  for (const Event& e : events) {
    ASSERT_EQ(e.fields.size(), 2u);
    const auto thread = std::get<std::uint64_t>(e.fields[0].value);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(std::get<std::uint64_t>(e.fields[1].value), next[thread]);
    ++next[thread];
  }
}

TEST_F(LogTest, InstallingWhileOthersEmitIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&stop] {
      while (!stop.load()) {
        emit("t", Level::Info, "m", field("value", Counted{}));
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    CapturingSink s;
    s.install();
    uninstall_sink();
  }
  stop = true;
  for (std::thread& thread : emitters) thread.join();
  SUCCEED();
}

}  // namespace
}  // namespace zem::log
