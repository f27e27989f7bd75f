#include "zem/exchange/program.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange_testing.hpp"
#include "words_internal.hpp"
#include "zem/exchange/topology.hpp"

namespace zem::exchange {
namespace {

using testing::hex;
using testing::hex_words;
using testing::IsError;
using testing::schedule_error;

class ProgramTest : public ::testing::Test {
 protected:
  Plan point(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) const {
    auto plan = topology_.point_to_point(sender, receiver, count);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return plan.value_or(Plan{});
  }

  MulticastPlan multicast(std::uint16_t sender, std::vector<std::uint16_t> receivers,
                          std::uint32_t count, std::uint32_t offset) const {
    auto plan = topology_.multicast(sender, receivers, count, offset);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return plan.value_or(MulticastPlan{});
  }

  // The finished receiver row of point_to_point(0, 1, count).
  ExchangeRow point_receiver_of(std::uint32_t count) const {
    const auto row = finalize_point_receiver(point(0, 1, count).receiver, 0);
    EXPECT_TRUE(row.has_value()) << row.error();
    return row.value_or(ExchangeRow{});
  }
  ExchangeRow point_receiver() const { return point_receiver_of(16); }

  static std::uint32_t cycles(std::span<const std::uint32_t> words) {
    const auto counted = plan_event_cycles(words);
    EXPECT_TRUE(counted.has_value()) << counted.error();
    return counted.value_or(0);
  }

  const Topology topology_ = Topology::kavo();
};

TEST_F(ProgramTest, PatchSenderAddressWritesTheSendWordOnly) {
  struct Case {
    std::uint32_t byte_address;
    std::uint32_t word2;
  };
  const Case cases[] = {{0x62000, 0x79EC4001}, {0xFFFFC, 0x79FFFFF9}, {0, 0x79E00001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.byte_address));
    const ExchangeRow original = point(0, 1, 16).sender;
    ExchangeRow row = original;
    ASSERT_TRUE(patch_sender_address(row, c.byte_address).has_value());
    ExchangeRow expected = original;
    expected[2] = c.word2;
    EXPECT_EQ(hex_words(row), hex_words(expected));
  }
}

TEST_F(ProgramTest, PatchSenderAddressLeavesTheContinuationAlone) {
  ExchangeRow row = point(0, 1, 65).sender;
  ASSERT_TRUE(patch_sender_address(row, 0x62000).has_value());
  EXPECT_EQ(hex_words(row),
            hex_words(ExchangeRow{0x41800003, 0x40A0008B, 0x7FEC4001, 0x70000001, 0x43A00000}));
}

TEST_F(ProgramTest, PatchSenderAddressRefusesAndLeavesTheRowUnchanged) {
  struct Case {
    std::string_view name;
    ExchangeRow row;
    std::uint32_t byte_address;
  };
  const Case cases[] = {
      {"past the 18-bit word address", point(0, 1, 16).sender, 0x100000},
      {"unaligned", point(0, 1, 16).sender, 0x62002},
      {"largest u32", point(0, 1, 16).sender, 0xFFFFFFFF},
      {"a receiver row has no send word", point_receiver(), 0x62000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeRow row = c.row;
    EXPECT_TRUE(
        IsError(patch_sender_address(row, c.byte_address), ExchangeError::Address{c.byte_address}));
    EXPECT_EQ(hex_words(row), hex_words(c.row));
  }
  // Payloads print in decimal.
  EXPECT_EQ(fmt::format("{}", ExchangeError{ExchangeError::Address{0x100000}}), "Address(1048576)");
  EXPECT_EQ(fmt::format("{}", ExchangeError{ExchangeError::Address{0x62002}}), "Address(401410)");
}

TEST_F(ProgramTest, FinalizePointReceiverNamesTheSender) {
  const Plan plan = point(0, 1, 16);
  const ExchangeRow template_row = plan.receiver;
  struct Case {
    std::uint16_t source_physical;
    std::uint32_t word1;
  };
  const Case cases[] = {{0, 0x641C0000}, {1440, 0x641C05A0}, {0x1FFF, 0x641C1FFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_physical);
    const auto row = finalize_point_receiver(plan.receiver, c.source_physical);
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ(hex_words(*row), hex_words(ExchangeRow{0x41800003, c.word1, 0x6403C640, 0x61180000,
                                                     0x40A00014, 0x43A00000}));
  }
  EXPECT_EQ(hex_words(plan.receiver), hex_words(template_row));

  // The patch index chooses the word; its bits above 12 stay.
  const ExchangeRow indexed = {7, 1, 2, 3, 4, 5, 6, 0xFFFFFFFF, 0xABCDE123};
  const auto row = finalize_point_receiver(indexed, 0x5A0);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(hex_words(*row), hex_words(ExchangeRow{1, 2, 3, 4, 5, 6, 0xFFFFFFFF, 0xABCDE5A0, 0}));
}

TEST_F(ProgramTest, FinalizePointReceiverRefusesABadIndexOrTile) {
  ExchangeRow index_8 = point(0, 1, 16).receiver;
  index_8[0] = 8;
  ExchangeRow index_huge = index_8;
  index_huge[0] = 0xFFFFFFFF;
  EXPECT_TRUE(IsError(finalize_point_receiver(point(0, 1, 16).receiver, 0x2000),
                      schedule_error("point receiver patch index")));
  EXPECT_TRUE(
      IsError(finalize_point_receiver(index_8, 0), schedule_error("point receiver patch index")));
  EXPECT_TRUE(IsError(finalize_point_receiver(index_huge, 0),
                      schedule_error("point receiver patch index")));
}

TEST_F(ProgramTest, PatchReceiverAddressAimsTheFirstPicDelayWord) {
  struct Case {
    std::string_view name;
    ExchangeRow row;
    std::uint32_t byte_address;
    std::size_t index;
    std::uint32_t word;
  };
  const Case cases[] = {
      {"point receiver 0x52000", point_receiver(), 0x52000, 3, 0x61194800},
      {"point receiver 0x50000", point_receiver(), 0x50000, 3, 0x61194000},
      {"point receiver 0x57FFC", point_receiver(), 0x57FFC, 3, 0x61195FFF},
      {"multicast receiver 0x52000", multicast(0, {1}, 16, 0).receivers.at(0), 0x52000, 3,
       0x61194800},
      {"count 53: the PIC word comes first", point_receiver_of(53), 0x52000, 2, 0x61994800},
      // Bits 13, 15 and 17 of the field are not part of the window word and stay.
      {"stray field bits", ExchangeRow{0x41800003, delay_pic(0, 0, 0x3FFFF), delay_pic(0, 0, 0)},
       0x50000, 1, 0x6003E000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeRow row = c.row;
    ASSERT_TRUE(patch_receiver_address(row, c.byte_address).has_value());
    ExchangeRow expected = c.row;
    expected[c.index] = c.word;
    EXPECT_EQ(hex_words(row), hex_words(expected));
  }
}

TEST_F(ProgramTest, PatchReceiverAddressRefusesAndLeavesTheRowUnchanged) {
  struct Case {
    std::string_view name;
    ExchangeRow row;
    std::uint32_t byte_address;
  };
  const Case cases[] = {
      {"below the window", point_receiver(), 0x4FFFC},
      {"at the window's end", point_receiver(), 0x58000},
      {"unaligned", point_receiver(), 0x52002},
      {"largest u32", point_receiver(), 0xFFFFFFFF},
      {"a sender row has no PIC delay word", point(0, 1, 16).sender, 0x52000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeRow row = c.row;
    EXPECT_TRUE(IsError(patch_receiver_address(row, c.byte_address),
                        ExchangeError::Address{c.byte_address}));
    EXPECT_EQ(hex_words(row), hex_words(c.row));
  }
  EXPECT_EQ(fmt::format("{}", ExchangeError{ExchangeError::Address{0x4FFFC}}), "Address(327676)");
  EXPECT_EQ(fmt::format("{}", ExchangeError{ExchangeError::Address{0x58000}}), "Address(360448)");
  EXPECT_EQ(fmt::format("{}", ExchangeError{ExchangeError::Address{0x52002}}), "Address(335874)");
}

TEST_F(ProgramTest, DefaultBuilderFinishesAtAnyHorizon) {
  struct Case {
    std::uint32_t horizon;
    std::vector<std::uint32_t> program;
  };
  const Case cases[] = {
      {0, {0x41800003, 0x43A00000}},
      {10, {0x41800003, 0x40A00009, 0x43A00000}},
      {524288, {0x41800003, 0x40A7FFFF, 0x43A00000}},
      // A tail beyond one delay word's reach takes several, so the program still lasts exactly
      // the horizon.
      {524289, {0x41800003, 0x40A7FFFF, 0x40A00000, 0x43A00000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.horizon);
    PlanProgramBuilder builder;
    EXPECT_EQ(builder.event_cycles(), 0u);
    const auto program = std::move(builder).finish(c.horizon);
    ASSERT_TRUE(program.has_value()) << program.error();
    EXPECT_EQ(hex_words(*program), hex_words(c.program));
    EXPECT_EQ(cycles(*program), c.horizon);
  }
  const auto longest = PlanProgramBuilder{}.finish(0xFFFFFFFF);
  ASSERT_TRUE(longest.has_value()) << longest.error();
  EXPECT_EQ(cycles(*longest), 0xFFFFFFFFu);
}

TEST_F(ProgramTest, RowsComposeInTimeOrderAndFinishAtTheHorizon) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(point(0, 1, 16).sender).has_value());
  EXPECT_EQ(hex_words(builder.words()),
            hex_words(std::vector<std::uint32_t>{0x41800003, 0x40A0008B, 0x79E00001}));
  EXPECT_EQ(builder.event_cycles(), 156u);

  const ExchangeRow receiver = multicast(2, {0}, 16, 157).receivers.at(0);
  ASSERT_EQ(hex_words(receiver), hex_words(ExchangeRow{0x41800003, 0x64274040, 0x6403C640,
                                                       0x61194000, 0x40A00014, 0x43A00000}));
  ASSERT_TRUE(builder.append_scheduled_row(receiver).has_value());
  // The first wait loses the 156 cycles already taken: 158 cycles become 2.
  EXPECT_EQ(hex_words(builder.words()),
            hex_words(std::vector<std::uint32_t>{0x41800003, 0x40A0008B, 0x79E00001, 0x64004040,
                                                 0x6403C640, 0x61194000, 0x40A00014}));
  EXPECT_EQ(builder.event_cycles(), 231u);

  struct Case {
    std::uint32_t horizon;
    std::vector<std::uint32_t> tail;
  };
  const Case cases[] = {{400, {0x40A000A8, 0x43A00000}}, {231, {0x43A00000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.horizon);
    const auto program = PlanProgramBuilder(builder).finish(c.horizon);
    ASSERT_TRUE(program.has_value()) << program.error();
    std::vector<std::uint32_t> expected = builder.words();
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(hex_words(*program), hex_words(expected));
    EXPECT_EQ(cycles(*program), c.horizon);
  }
  EXPECT_TRUE(IsError(PlanProgramBuilder(builder).finish(230),
                      schedule_error("plan horizon precedes tile events")));
}

TEST_F(ProgramTest, UntimedRowsAppendNothingToAnEmptyProgram) {
  PlanProgramBuilder builder;
  const ExchangeRow empty = {0x41800003, 0x43A00000};
  ASSERT_TRUE(builder.append_scheduled_row(empty).has_value());
  EXPECT_EQ(hex_words(builder.words()), hex_words(std::vector<std::uint32_t>{0x41800003}));
  EXPECT_EQ(builder.event_cycles(), 0u);
  // Still at 0 cycles, so the next row is taken as it is.
  ASSERT_TRUE(builder.append_scheduled_row(point(0, 1, 16).sender).has_value());
  EXPECT_EQ(builder.event_cycles(), 156u);
}

// Every refused row leaves the builder as it was.
TEST_F(ProgramTest, AppendRefusesRowsThatBreakFramingOrTiming) {
  PlanProgramBuilder timed;
  ASSERT_TRUE(timed.append_scheduled_row(point(0, 1, 16).sender).has_value());
  PlanProgramBuilder short_send;
  ASSERT_TRUE(short_send.append_scheduled_row(point(780, 0, 4).sender).has_value());
  ASSERT_EQ(short_send.event_cycles(), 6u);

  ExchangeRow no_entry = point(0, 1, 16).sender;
  no_entry[0] = 0;
  ExchangeRow no_return = point(0, 1, 16).sender;
  no_return[3] = 0;
  // A zero word is untimed: the first timed word is still the 158-cycle delay.
  const ExchangeRow untimed_then_late = {0x41800003, 0, 0x40A0009D, 0x43A00000};

  struct Case {
    std::string_view name;
    PlanProgramBuilder builder;
    ExchangeRow row;
    std::string_view text;
  };
  const Case cases[] = {
      {"word 0 is no entry word", PlanProgramBuilder{}, no_entry, "exchange row entry"},
      {"entry word checked first", timed, ExchangeRow{0x43A00000}, "exchange row entry"},
      {"no return word", PlanProgramBuilder{}, no_return, "exchange row return"},
      {"no timed event after a timed row", timed, ExchangeRow{0x41800003, 0x43A00000},
       "exchange row has no timed event"},
      {"untimed words before the return only", timed,
       ExchangeRow{0x41800003, 0x41800001, 0x43A00000, 0x40A00005},
       "exchange row has no timed event"},
      {"the same sender row twice", timed, point(0, 1, 16).sender,
       "overlapping tile exchange roles"},
      {"a first wait as long as the program", timed,
       ExchangeRow{0x41800003, 0x40A0009B, 0x43A00000}, "overlapping tile exchange roles"},
      {"a send word cannot wait", short_send, point(780, 0, 200).sender,
       "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanProgramBuilder builder = c.builder;
    EXPECT_TRUE(IsError(builder.append_scheduled_row(c.row), schedule_error(c.text)));
    EXPECT_EQ(hex_words(builder.words()), hex_words(c.builder.words()));
    EXPECT_EQ(builder.event_cycles(), c.builder.event_cycles());
  }

  PlanProgramBuilder builder = timed;
  ASSERT_TRUE(builder.append_scheduled_row(untimed_then_late).has_value());
  EXPECT_EQ(hex_words(builder.words()), hex_words(std::vector<std::uint32_t>{
                                            0x41800003, 0x40A0008B, 0x79E00001, 0, 0x40A00001}));
  EXPECT_EQ(builder.event_cycles(), 158u);
}

}  // namespace
}  // namespace zem::exchange
