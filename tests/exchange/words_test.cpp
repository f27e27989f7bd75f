#include "zem/exchange/words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "exchange_testing.hpp"
#include "words_internal.hpp"

namespace zem::exchange {
namespace {

using testing::IsError;
using testing::schedule_error;

struct WordCase {
  std::string_view name;
  std::uint32_t word;
  std::uint32_t expected;
  std::uint32_t advance;
};

TEST(InstructionWords, EncodersBuildTheirWordsAndAdvances) {
  const WordCase cases[] = {
      {"delay(0)", delay(0), 0x40A00000, 1},
      {"delay(5)", delay(5), 0x40A00005, 6},
      {"delay(0x7FFFF)", delay(0x7FFFF), 0x40A7FFFF, 524288},
      {"delay_xpic(112, 0, 0)", delay_xpic(112, 0, 0), 0x641C0000, 113},
      {"delay_xpic(0, 0, 0x640)", delay_xpic(0, 0, 0x640), 0x64000640, 1},
      {"delay_pic(51, 0, 0)", delay_pic(51, 0, 0), 0x61980000, 52},
      {"send_off(0, 3, 0)", send_off(0, 3, 0), 0x70000003, 1},
      {"send_off(4083, 1, 0)", send_off(4083, 1, 0), 0x766FC001, 4084},
      {"send_off(0xFFF, 7, 0x7FF)", send_off(0xFFF, 7, 0x7FF), 0x77EFFFFF, 4096},
      // Words of no class, framing words included, take no cycles.
      {"entry", EXCHANGE_ROW_ENTRY, 0x41800003, 0},
      {"return", EXCHANGE_ROW_RETURN, 0x43A00000, 0},
      {"zero", 0, 0, 0},
      {"inactive row word 0", 0x40C00000, 0x40C00000, 0},
      {"inactive row word 1", 0x41800001, 0x41800001, 0},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::hex(c.word), testing::hex(c.expected));
    EXPECT_EQ(instruction_advance(c.word), c.advance);
  }
}

TEST(InstructionWords, EncodersMaskEveryFieldToItsWidth) {
  // Callers keep fields in range; a value beyond a field must not spill into the class pattern.
  EXPECT_EQ(delay(0xFFFFFFFF), 0x40A7FFFFu);
  EXPECT_EQ(delay_pic(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0x63FFFFFFu);
  EXPECT_EQ(delay_xpic(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0x67FFFFFFu);
  EXPECT_EQ(send_off(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), 0x77EFFFFFu);
}

TEST(InstructionWords, AdvanceReadsBackEveryFieldValueOfEveryTimedClass) {
  for (std::uint32_t cycles = 0; cycles <= 0x7FFFF; ++cycles) {
    ASSERT_EQ(instruction_advance(delay(cycles)), cycles + 1) << "delay " << cycles;
  }
  for (std::uint32_t a = 0; a <= 0x7F; ++a) {
    ASSERT_EQ(instruction_advance(delay_pic(a, 1, 0x3FFFF)), a + 1) << "PIC " << a;
  }
  for (std::uint32_t a = 0; a <= 0xFFF; ++a) {
    ASSERT_EQ(instruction_advance(delay_xpic(a, 1, 0x1FFF)), a + 1) << "XPIC " << a;
    ASSERT_EQ(instruction_advance(send_off(a, 7, 0x7FF)), a + 1) << "continuation " << a;
  }
  for (std::uint32_t count_minus_one = 0; count_minus_one <= 63; ++count_minus_one) {
    const auto send = encode_send(count_minus_one, 7, 0x3FFFF);
    ASSERT_TRUE(send.has_value()) << send.error();
    ASSERT_EQ(instruction_advance(*send), count_minus_one + 1) << "send " << count_minus_one;
  }
}

TEST(EncodeSend, EncodesOperandsWithinTheirFields) {
  struct Case {
    std::uint32_t count_minus_one, direction, base_word, expected, advance;
  };
  const Case cases[] = {
      {15, 1, 0, 0x79E00001, 16},
      {63, 7, 0x3FFFF, 0x7FFFFFFF, 64},
      {0, 0, 0, 0x78000000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::hex(c.expected));
    const auto word = encode_send(c.count_minus_one, c.direction, c.base_word);
    ASSERT_TRUE(word.has_value()) << word.error();
    EXPECT_EQ(*word, c.expected);
    EXPECT_EQ(instruction_advance(*word), c.advance);
  }
}

TEST(EncodeSend, RefusesAnOperandBeyondItsField) {
  struct Case {
    std::uint32_t count_minus_one, direction, base_word;
  };
  const Case cases[] = {{64, 0, 0}, {0, 8, 0}, {0, 0, 0x40000}, {0xFFFFFFFF, 0xFFFFFFFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.count_minus_one << ", " << c.direction << ", " << c.base_word);
    EXPECT_TRUE(IsError(encode_send(c.count_minus_one, c.direction, c.base_word),
                        schedule_error("send instruction operand")));
  }
}

TEST(SetInstructionAdvance, RewritesOnlyTheAdvanceOfDelayClasses) {
  struct Case {
    std::string_view name;
    std::uint32_t word;
    std::uint32_t advance;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"XPIC to 2", 0x641C0000, 2, 0x64004000},
      {"XPIC to 4096", 0x641C0000, 4096, 0x67FFC000},
      {"XPIC keeps b and c", delay_xpic(112, 1, 0x1FFF), 1, 0x64003FFF},
      {"PIC to 128", delay_pic(51, 0, 0), 128, 0x63F80000},
      {"PIC keeps b and c", delay_pic(51, 1, 0x3FFFF), 1, 0x6007FFFF},
      {"delay to 524288", delay(5), 524288, 0x40A7FFFF},
      {"delay to 1", delay(5), 1, 0x40A00000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(testing::hex(word), testing::hex(c.expected));
    EXPECT_EQ(instruction_advance(word), c.advance);
  }
}

TEST(SetInstructionAdvance, LeavesTheWordUnchangedOnEveryError) {
  const auto send = encode_send(4, 1, 0);
  ASSERT_TRUE(send.has_value());
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    std::string_view text;
  };
  const Case cases[] = {
      {0x641C0000, 4097, "XPIC delay advance overflow"},
      {delay_pic(51, 0, 0), 129, "PIC delay advance overflow"},
      {delay(5), 524289, "delay advance overflow"},
      {delay(5), 0xFFFFFFFF, "delay advance overflow"},
      {*send, 5, "first scheduled event is not a delay"},
      {send_off(4083, 1, 0), 5, "first scheduled event is not a delay"},
      {EXCHANGE_ROW_ENTRY, 5, "first scheduled event is not a delay"},
      {0, 1, "first scheduled event is not a delay"},
      // Advance 0 is refused before the word's class is looked at.
      {0x641C0000, 0, "zero event advance"},
      {*send, 0, "zero event advance"},
      {0, 0, "zero event advance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << testing::hex(c.word) << " to " << c.advance);
    std::uint32_t word = c.word;
    EXPECT_TRUE(IsError(set_instruction_advance(word, c.advance), schedule_error(c.text)));
    EXPECT_EQ(word, c.word);
  }
}

TEST(PlanEventCycles, SumsAdvancesAndReportsOverflow) {
  EXPECT_EQ(plan_event_cycles({}), 0u);
  const std::vector<std::uint32_t> framed = {EXCHANGE_ROW_ENTRY, 0x40A00005, EXCHANGE_ROW_RETURN};
  EXPECT_EQ(plan_event_cycles(framed), 6u);

  std::vector<std::uint32_t> longest(8191, 0x40A7FFFF);
  EXPECT_EQ(plan_event_cycles(longest), 4294443008u);
  // One more word sums to exactly 2^32, one past the u32 range.
  longest.push_back(0x40A7FFFF);
  EXPECT_TRUE(IsError(plan_event_cycles(longest), schedule_error("plan event horizon overflow")));
  // The largest u32 itself is a valid cycle count.
  longest.back() = delay(0x7FFFE);
  EXPECT_EQ(plan_event_cycles(longest), 0xFFFFFFFFu);
}

TEST(ValidateCount, AcceptsOneToMaxTransferWords) {
  EXPECT_EQ(MAX_TRANSFER_WORDS, 4148u);
  for (const std::uint32_t count : {1u, 2u, 4148u}) {
    EXPECT_TRUE(validate_count(count).has_value()) << count;
  }
  for (const std::uint32_t count : {0u, 4149u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(IsError(validate_count(count), ExchangeError::Count{count})) << count;
  }
}

}  // namespace
}  // namespace zem::exchange
