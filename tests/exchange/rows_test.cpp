#include "zem/exchange/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "exchange_testing.hpp"
#include "timing_internal.hpp"
#include "words_internal.hpp"
#include "zem/exchange/program.hpp"
#include "zem/exchange/topology.hpp"
#include "zem/log.hpp"

namespace zem::exchange {
namespace {

using testing::hex_words;
using testing::IsError;
using testing::kavo_logical_of;
using testing::schedule_error;

class RowsTest : public ::testing::Test {
 protected:
  static std::uint32_t cycles(std::span<const std::uint32_t> row) {
    const auto counted = plan_event_cycles(row);
    EXPECT_TRUE(counted.has_value());
    return counted.value_or(0);
  }

  // The receiver row that a template stands for, completed with the sender's physical tile.
  static ExchangeRow finalized(const Plan& plan, std::uint16_t sender_logical) {
    const auto row =
        finalize_point_receiver(plan.receiver, kavo_logical_to_physical(sender_logical));
    EXPECT_TRUE(row.has_value());
    return row.value_or(ExchangeRow{});
  }

  const Topology topology_ = Topology::kavo();
};

// The framing every row shares: entry word, timed words only, one return word, then zeros.
::testing::AssertionResult IsFramedRow(const ExchangeRow& row) {
  if (row[0] != EXCHANGE_ROW_ENTRY) {
    return ::testing::AssertionFailure() << "no entry word: " << hex_words(row);
  }
  const auto end = std::find(row.begin(), row.end(), EXCHANGE_ROW_RETURN);
  if (end == row.end() || end - row.begin() > 5) {
    return ::testing::AssertionFailure() << "return word missing or late: " << hex_words(row);
  }
  if (!std::all_of(row.begin() + 1, end, [](std::uint32_t w) { return instruction_advance(w); }) ||
      !std::all_of(end + 1, row.end(), [](std::uint32_t w) { return w == 0; })) {
    return ::testing::AssertionFailure() << "untimed word or trailing garbage: " << hex_words(row);
  }
  return ::testing::AssertionSuccess();
}

TEST_F(RowsTest, PointToPointBuildsSenderRowAndReceiverTemplate) {
  const auto plan = topology_.point_to_point(0, 1, 16);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(hex_words(plan->sender),
            hex_words(ExchangeRow{0x41800003, 0x40A0008B, 0x79E00001, 0x43A00000}));
  EXPECT_EQ(cycles(plan->sender), 156u);
  EXPECT_EQ(hex_words(plan->receiver),
            hex_words(ExchangeRow{0x00000001, 0x41800003, 0x641C0000, 0x6403C640, 0x61180000,
                                  0x40A00014, 0x43A00000}));
}

TEST_F(RowsTest, PointReceiverTemplateFollowsTheCountColumns) {
  struct Case {
    std::uint32_t count;
    std::uint32_t word3, word4, word5;
  };
  // A point receiver has no single-word layout: count 1 takes the general one.
  const Case cases[] = {
      {1, 0x64000640, 0x61900000, 0x40A00005},    {51, 0x640C8640, 0x60000000, 0x40A00037},
      {52, 0x61900000, 0x64000640, 0x40A00038},   {53, 0x61980000, 0x64000640, 0x40A00038},
      {4148, 0x61980000, 0x67FFC640, 0x40A00038},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count);
    const auto plan = topology_.point_to_point(0, 1, c.count);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(hex_words(plan->receiver), hex_words(ExchangeRow{1, 0x41800003, 0x641C0000, c.word3,
                                                               c.word4, c.word5, 0x43A00000}));
  }
}

TEST_F(RowsTest, PointToPointSenderRowLayouts) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeRow row;
    std::uint32_t cycles;
  };
  const Case cases[] = {
      // A send longer than 64 words continues in a continuation word.
      {0, 1, 65, {0x41800003, 0x40A0008B, 0x7FE00001, 0x70000001, 0x43A00000}, 205},
      {0, 1, 4148, {0x41800003, 0x40A0008B, 0x7FE00001, 0x766FC001, 0x43A00000}, 4288},
      // Mux time 112: the send starts at cycle 0, and a short one is stretched to 6 cycles.
      {780, 0, 4, {0x41800003, 0x78600002, 0x40A00001, 0x43A00000}, 6},
      {780, 0, 5, {0x41800003, 0x78800002, 0x40A00000, 0x43A00000}, 6},
      {780, 0, 6, {0x41800003, 0x78A00002, 0x43A00000}, 6},
      {780, 0, 1, {0x41800003, 0x78000002, 0x40A00004, 0x43A00000}, 6},
      {780, 0, 65, {0x41800003, 0x7FE00002, 0x70000002, 0x43A00000}, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sender << " -> " << c.receiver << " count " << c.count);
    const auto plan = topology_.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(hex_words(plan->sender), hex_words(c.row));
    EXPECT_EQ(cycles(plan->sender), c.cycles);
  }
}

TEST_F(RowsTest, PointToPointChecksInOrder) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {0, 0, 0, ExchangeError::Count{0}},  // the count is tested first
      {0, 1, 4149, ExchangeError::Count{4149}},
      {3, 3, 16, ExchangeError::DuplicateTile{}},
      {5000, 5000, 16, ExchangeError::DuplicateTile{}},  // before the tiles are looked up
      {2000, 3, 16, ExchangeError::Tile{2000}},
      {3, 2000, 16, ExchangeError::Tile{2000}},
      {2000, 3000, 16, ExchangeError::Tile{2000}},  // the sender before the receiver
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sender << " -> " << c.receiver << " count " << c.count);
    EXPECT_TRUE(IsError(topology_.point_to_point(c.sender, c.receiver, c.count), c.error));
  }
}

struct MulticastCase {
  std::string_view name;
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count;
  std::uint32_t offset;
  ExchangeRow sender_row;
  std::uint32_t sender_cycles;
  std::vector<ExchangeRow> receiver_rows;
  std::vector<std::uint32_t> receiver_cycles;
};

TEST_F(RowsTest, MulticastBuildsTimedSenderAndReceiverRows) {
  const MulticastCase cases[] = {
      {"two receivers, start 31",
       0,
       {1, 2},
       16,
       0,
       {0x41800003, 0x40A0001E, 0x79E00003, 0x43A00000},
       47,
       {{0x41800003, 0x6400C000, 0x6403C640, 0x61194000, 0x40A00014, 0x43A00000},
        {0x41800003, 0x64000000, 0x6403C640, 0x61294000, 0x40A00014, 0x43A00000}},
       {77, 76}},
      {"a single word has its own receiver layout",
       0,
       {1},
       1,
       0,
       {0x41800003, 0x40A0001B, 0x78000001, 0x43A00000},
       29,
       {{0x41800003, 0x64000000, 0x61994000, 0x40A00005, 0x43A00000}},
       {59}},
      {"one receiver: the continuation still has direction 3",
       0,
       {5},
       65,
       200,
       {0x41800003, 0x40A000E7, 0x7FE00001, 0x70000003, 0x43A00000},
       297,
       {},
       {200 + 58 + 4 + 65}},
      {"the latest start cycle",
       0,
       {1},
       16,
       4067,
       {0x41800003, 0x40A00FFE, 0x79E00001, 0x43A00000},
       4111,
       {},
       {4067 + 58 + 16}},
      {"the latest receive cycle",
       780,
       {0},
       16,
       3983,
       {0x41800003, 0x40A00F8E, 0x79E00002, 0x43A00000},
       3999,
       {{0x41800003, 0x67FFC5A0, 0x6403C640, 0x61194000, 0x40A00014, 0x43A00000}},
       {4169}},
      {"mux time 112: no delay before the send, a trailing one after it",
       780,
       {0},
       4,
       0,
       {0x41800003, 0x78600002, 0x40A00001, 0x43A00000},
       6,
       {},
       {}},
  };
  for (const MulticastCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = topology_.multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(hex_words(plan->sender), hex_words(c.sender_row));
    EXPECT_EQ(cycles(plan->sender), c.sender_cycles);
    ASSERT_EQ(plan->receivers.size(), c.receivers.size());
    for (std::size_t i = 0; i < c.receiver_rows.size(); ++i) {
      EXPECT_EQ(hex_words(plan->receivers[i]), hex_words(c.receiver_rows[i])) << "receiver " << i;
    }
    for (std::size_t i = 0; i < c.receiver_cycles.size(); ++i) {
      EXPECT_EQ(cycles(plan->receivers[i]), c.receiver_cycles[i]) << "receiver " << i;
    }
  }
}

TEST_F(RowsTest, MulticastChecksInOrder) {
  struct Case {
    std::string_view name;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {"count 0 before an unknown sender", 2000, {}, 0, 0, ExchangeError::Count{0}},
      {"count above the largest", 0, {1}, 4149, 0, ExchangeError::Count{4149}},
      {"unknown sender before an empty list", 2000, {}, 16, 0, ExchangeError::Tile{2000}},
      {"unknown sender", 2000, {1}, 16, 0, ExchangeError::Tile{2000}},
      {"empty list", 0, {}, 16, 0, ExchangeError::ReceiverSet{}},
      {"receiver named twice", 0, {1, 1}, 16, 0, ExchangeError::ReceiverSet{}},
      {"the sender as receiver", 0, {0}, 16, 0, ExchangeError::ReceiverSet{}},
      {"receiver outside the topology", 0, {1, 2000}, 16, 0, ExchangeError::ReceiverSet{}},
      {"receiver set before start cycle", 0, {1, 1}, 16, 5000, ExchangeError::ReceiverSet{}},
      {"start cycle 4096", 0, {1}, 16, 4068, schedule_error("multicast start cycle")},
      {"start cycle beyond u32", 0, {1}, 16, 0xFFFFFFFF, schedule_error("multicast start cycle")},
      {"receive cycle 4096", 780, {0}, 16, 3984, schedule_error("multicast receive cycle")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsError(topology_.multicast(c.sender, c.receivers, c.count, c.offset), c.error));
  }
}

// The cycle counts that time senders and receivers against each other, for every count, on tile
// pairs that cover the extremes of the mux time (112 for 1440 -> 0, -78 for 1 -> 1412).
TEST_F(RowsTest, RowsLastTheirTimedCyclesForEveryCount) {
  const std::uint16_t from_1 = kavo_logical_of(1);
  const std::uint16_t to_1412 = kavo_logical_of(1412);
  const std::uint16_t from_1471 = kavo_logical_of(1471);
  struct Pair {
    std::uint16_t sender, receiver;
  };
  const Pair pairs[] = {{0, 1},         {780, 0},    {from_1, to_1412},
                        {from_1471, 0}, {100, 1400}, {0, 1471}};
  struct Fan {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t offset;
  };
  const std::vector<Fan> fans = {
      {0, {1, 2}, 0}, {780, {0}, 37}, {from_1, {to_1412, 5, 900, 1471}, 0}, {1200, {3}, 1000}};

  for (std::uint32_t count = 1; count <= MAX_TRANSFER_WORDS; ++count) {
    for (const Pair& pair : pairs) {
      const auto plan = topology_.point_to_point(pair.sender, pair.receiver, count);
      ASSERT_TRUE(plan.has_value()) << plan.error();
      const std::uint32_t source = kavo_logical_to_physical(pair.sender);
      const std::uint32_t destination = kavo_logical_to_physical(pair.receiver);
      const std::int32_t start = 112 - time_to_mux(source, destination);
      const std::uint32_t phase = (destination >> 6) * 2;
      const ExchangeRow receiver = finalized(*plan, pair.sender);
      ASSERT_TRUE(IsFramedRow(plan->sender)) << "count " << count;
      ASSERT_TRUE(IsFramedRow(receiver)) << "count " << count;
      ASSERT_EQ(cycles(plan->sender), std::max<std::uint32_t>(6, start + count))
          << pair.sender << " -> " << pair.receiver << " count " << count;
      ASSERT_EQ(cycles(receiver), 112 + 1 + phase + count + 57)
          << pair.sender << " -> " << pair.receiver << " count " << count;
    }
    for (const Fan& fan : fans) {
      const auto plan = topology_.multicast(fan.sender, fan.receivers, count, fan.offset);
      ASSERT_TRUE(plan.has_value()) << plan.error();
      const std::uint32_t source = kavo_logical_to_physical(fan.sender);
      std::int32_t minimum_mux = time_to_mux(source, kavo_logical_to_physical(fan.receivers[0]));
      for (const std::uint16_t receiver : fan.receivers) {
        minimum_mux =
            std::min(minimum_mux, time_to_mux(source, kavo_logical_to_physical(receiver)));
      }
      const std::uint32_t start =
          static_cast<std::uint32_t>(std::max(-minimum_mux, 0)) + fan.offset;
      ASSERT_TRUE(IsFramedRow(plan->sender)) << "count " << count;
      ASSERT_EQ(cycles(plan->sender), std::max<std::uint32_t>(6, start + count))
          << "from " << fan.sender << " count " << count;
      ASSERT_EQ(plan->receivers.size(), fan.receivers.size());
      for (std::size_t i = 0; i < fan.receivers.size(); ++i) {
        const std::uint32_t destination = kavo_logical_to_physical(fan.receivers[i]);
        const std::uint32_t first_a = start + time_to_mux(source, destination);
        ASSERT_TRUE(IsFramedRow(plan->receivers[i])) << "count " << count;
        ASSERT_EQ(cycles(plan->receivers[i]), first_a + 1 + (destination >> 6) * 2 + count + 57)
            << "from " << fan.sender << " to " << fan.receivers[i] << " count " << count;
      }
    }
  }
}

// A finished point-to-point plan is the one-receiver multicast that starts at 112 - mux time but
// for the continuation's direction, the receive address, the template form and 1-word rows.
TEST_F(RowsTest, FinishedPointToPointMatchesTheEquivalentMulticast) {
  const std::uint16_t pairs[][2] = {
      {0, 1}, {780, 0}, {kavo_logical_of(1), kavo_logical_of(1412)}, {100, 1400}};
  for (std::uint32_t count = 2; count <= MAX_TRANSFER_WORDS; ++count) {
    for (const auto& [sender, receiver] : pairs) {
      SCOPED_TRACE(::testing::Message() << sender << " -> " << receiver << " count " << count);
      const std::int32_t mux =
          time_to_mux(kavo_logical_to_physical(sender), kavo_logical_to_physical(receiver));
      const auto offset = static_cast<std::uint32_t>(112 - mux - std::max(-mux, 0));
      const std::uint16_t receivers[] = {receiver};
      const auto point = topology_.point_to_point(sender, receiver, count);
      const auto multi = topology_.multicast(sender, receivers, count, offset);
      ASSERT_TRUE(point.has_value() && multi.has_value());

      ExchangeRow point_receiver = finalized(*point, sender);
      ExchangeRow multi_receiver = multi->receivers.at(0);
      ASSERT_TRUE(patch_receiver_address(point_receiver, 0x52000).has_value());
      ASSERT_TRUE(patch_receiver_address(multi_receiver, 0x52000).has_value());
      ASSERT_TRUE(point_receiver == multi_receiver)
          << hex_words(point_receiver) << " against " << hex_words(multi_receiver);

      // The multicast's continuation always has direction 3, the point-to-point's the send's.
      ExchangeRow multi_sender = multi->sender;
      for (std::uint32_t& word : multi_sender) {
        if ((word & 0xF8000000u) == 0x70000000u) {
          word = (word & ~7u) |
                 direction(kavo_logical_to_physical(sender), kavo_logical_to_physical(receiver));
        }
      }
      ASSERT_TRUE(point->sender == multi_sender)
          << hex_words(point->sender) << " against " << hex_words(multi_sender);
    }
  }
}

// Uninstalls the sink however the test ends.
class CapturedEvents {
 public:
  CapturedEvents() { sink_.install(); }
  ~CapturedEvents() { log::uninstall_sink(); }
  std::vector<log::Event> events() const { return sink_.events(); }

 private:
  log::CapturingSink sink_;
};

TEST_F(RowsTest, SuccessfulCallsEmitOneDebugEventEachAndFailuresNone) {
  std::vector<log::Event> events;
  {
    CapturedEvents captured;
    EXPECT_FALSE(topology_.point_to_point(0, 0, 0).has_value());
    EXPECT_FALSE(topology_.point_to_point(0, 1, 4149).has_value());
    EXPECT_TRUE(topology_.point_to_point(0, 1, 16).has_value());
    const std::uint16_t receivers[] = {1, 2};
    const std::uint16_t duplicated[] = {1, 1};
    EXPECT_FALSE(topology_.multicast(0, {}, 16, 0).has_value());
    EXPECT_FALSE(topology_.multicast(0, duplicated, 16, 0).has_value());
    EXPECT_FALSE(topology_.multicast(0, receivers, 16, 5000).has_value());
    // Fails only after the sender row is built: still no event.
    const std::uint16_t to_first[] = {0};
    EXPECT_FALSE(topology_.multicast(780, to_first, 16, 3984).has_value());
    EXPECT_TRUE(topology_.multicast(0, receivers, 16, 7).has_value());
    events = captured.events();
  }
  ASSERT_EQ(events.size(), 2u);

  using log::Field;
  const log::Event& point = events[0];
  EXPECT_EQ(point.target, "zem_exchange");
  EXPECT_EQ(point.level, log::Level::Debug);
  EXPECT_EQ(point.message, "assembled point-to-point exchange");
  EXPECT_EQ(point.fields, (std::vector<Field>{{"sender_logical", std::uint64_t{0}},
                                              {"receiver_logical", std::uint64_t{1}},
                                              {"count", std::uint64_t{16}}}));

  const log::Event& multi = events[1];
  EXPECT_EQ(multi.target, "zem_exchange");
  EXPECT_EQ(multi.level, log::Level::Debug);
  EXPECT_EQ(multi.message, "assembled multicast exchange");
  EXPECT_EQ(multi.fields, (std::vector<Field>{{"sender_logical", std::uint64_t{0}},
                                              {"receiver_logical", std::string("[1, 2]")},
                                              {"count", std::uint64_t{16}},
                                              {"schedule_offset", std::uint64_t{7}}}));
}

}  // namespace
}  // namespace zem::exchange
