#include "rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "checks_randomized.hpp"

namespace zem::selfcheck {
namespace {

using compiler::Transfer;

TEST(RngTest, RawDrawsFollowTheWyrandSequence) {
  Rng rng = Rng::with_seed(42);
  EXPECT_EQ(rng.next_u64(), 0xca71d87c76983989u);
  EXPECT_EQ(rng.next_u64(), 0x7e5ba61552085fc6u);
  // A 32-bit draw is the low half of one full step.
  EXPECT_EQ(rng.next_u32(), 0xbab88b9fu);
  EXPECT_EQ(rng.next_u64(), 0x0a3825ad73267808u);
}

// With a bound of three quarters of the range a quarter of the draws fall under the rejection
// threshold; 8 values take 11 draws from seed 42, and the next raw draw shows that exactly those
// were consumed.
TEST(RngTest, RangeReductionRedrawsBelowTheThreshold) {
  const std::vector<std::uint64_t> expected64 = {
      0x97d5625d58f22b26, 0x5ec4bc8ffd8647d4, 0x9a74c16acc0a68b7, 0x68108251060d551e,
      0x57847fbdbdc61ac9, 0x8a5b14b24ee63acf, 0x303e184f97e65856, 0x2893cf9b1d4ca84f};
  constexpr std::uint64_t next_after_eleven_draws = 0xf7bad3d2ceb0ccc8;

  const std::vector<std::uint32_t> expected32 = {0x58f22b26, 0x3d8647d4, 0x8c0a68b7, 0x460d551e,
                                                 0x3dc61ac9, 0x8ee63acf, 0x97e65856, 0x1d4ca84f};
  Rng narrow = Rng::with_seed(42);
  for (const std::uint32_t value : expected32) {
    EXPECT_EQ(narrow.below_u32(0xC0000000u), value);
  }
  EXPECT_EQ(narrow.next_u64(), next_after_eleven_draws);

  Rng wide = Rng::with_seed(42);
  for (const std::uint64_t value : expected64) {
    EXPECT_EQ(wide.below_u64(0xC000000000000000u), value);
  }
  EXPECT_EQ(wide.next_u64(), next_after_eleven_draws);
}

TEST(RngTest, RangesKeepTheirEnds) {
  Rng rng = Rng::with_seed(7);
  std::vector<int> seen_u16(8, 0);
  std::vector<int> seen_u32(8, 0);
  std::vector<int> seen_usize(8, 0);
  std::vector<int> seen_usize_inclusive(8, 0);
  for (int draw = 0; draw < 2000; ++draw) {
    const std::uint16_t a = rng.u16(2, 6);
    const std::uint32_t b = rng.u32_inclusive(2, 6);
    const std::size_t c = rng.usize(2, 6);
    const std::size_t d = rng.usize_inclusive(2, 6);
    ASSERT_TRUE(a >= 2 && a < 6) << a;
    ASSERT_TRUE(b >= 2 && b <= 6) << b;
    ASSERT_TRUE(c >= 2 && c < 6) << c;
    ASSERT_TRUE(d >= 2 && d <= 6) << d;
    ++seen_u16[a];
    ++seen_u32[b];
    ++seen_usize[c];
    ++seen_usize_inclusive[d];
  }
  for (std::size_t value = 2; value < 6; ++value) {
    EXPECT_GT(seen_u16[value], 0) << value;
    EXPECT_GT(seen_usize[value], 0) << value;
  }
  for (std::size_t value = 2; value <= 6; ++value) {
    EXPECT_GT(seen_u32[value], 0) << value;
    EXPECT_GT(seen_usize_inclusive[value], 0) << value;
  }
}

// A one-value range still takes a draw, so later cases do not shift; an empty one takes none.
TEST(RngTest, OneValueRangesDrawAndEmptyRangesDoNot) {
  Rng ranged = Rng::with_seed(99);
  Rng raw = Rng::with_seed(99);
  EXPECT_EQ(ranged.u16(5, 6), 5);
  EXPECT_EQ(ranged.u32_inclusive(9, 9), 9u);
  EXPECT_EQ(ranged.usize(3, 4), 3u);
  EXPECT_EQ(ranged.usize_inclusive(3, 3), 3u);
  EXPECT_EQ(ranged.u16(5, 5), 5);
  EXPECT_EQ(ranged.usize(4, 3), 4u);
  for (int step = 0; step < 4; ++step) {
    raw.next_u64();
  }
  EXPECT_EQ(ranged.next_u64(), raw.next_u64());
}

std::vector<std::tuple<int, int, int>> endpoints(const std::vector<Transfer>& transfers) {
  std::vector<std::tuple<int, int, int>> result;
  for (const Transfer& transfer : transfers) {
    result.emplace_back(transfer.source_tile, transfer.destination_tile,
                        static_cast<int>(transfer.bytes));
  }
  return result;
}

TEST(RngTest, DeterminismCheckCasesFollowTheSeed) {
  Rng rng = Rng::with_seed(0x12345678);
  const std::vector<Transfer> first = checks::varied_transfer_graph(rng);
  const std::vector<std::tuple<int, int, int>> expected = {
      {1, 5, 104}, {9, 1, 168}, {12, 1, 36}, {4, 3, 248},  {6, 2, 48},  {9, 5, 36},
      {0, 9, 188}, {12, 7, 24}, {0, 10, 96}, {12, 4, 220}, {1, 2, 116}, {2, 6, 160}};
  EXPECT_EQ(endpoints(first), expected);
  for (std::size_t tensor = 0; tensor < first.size(); ++tensor) {
    EXPECT_EQ(first[tensor].tensor.value, tensor);
  }

  // Case 1 draws a self-send twice; the second wraps from tile 15 to tile 0.
  const std::vector<Transfer> second = checks::varied_transfer_graph(rng);
  EXPECT_EQ(second[1].source_tile, 9);
  EXPECT_EQ(second[1].destination_tile, 10);
  EXPECT_EQ(second[7].source_tile, 15);
  EXPECT_EQ(second[7].destination_tile, 0);
}

TEST(RngTest, FanoutCheckCasesFollowTheSeed) {
  Rng rng = Rng::with_seed(0xd1b54a32d192ed03);
  const std::vector<Transfer> first = checks::random_fanout_transfers(rng);
  ASSERT_GE(first.size(), 9u);
  const std::vector<std::tuple<int, int, int>> expected_prefix = {
      {53, 32, 260}, {53, 18, 260}, {53, 47, 260}, {69, 0, 1024}, {69, 59, 1024},
      {63, 27, 60},  {63, 80, 60},  {63, 20, 60},  {63, 47, 60}};
  const std::vector<Transfer> prefix(first.begin(), first.begin() + 9);
  EXPECT_EQ(endpoints(prefix), expected_prefix);
  EXPECT_EQ(first.size(), 61u);

  std::size_t total = first.size();
  std::size_t fewest = first.size();
  std::size_t most = first.size();
  for (int case_number = 1; case_number < 64; ++case_number) {
    const std::size_t count = checks::random_fanout_transfers(rng).size();
    total += count;
    fewest = std::min(fewest, count);
    most = std::max(most, count);
  }
  EXPECT_EQ(total, 3870u);
  EXPECT_EQ(fewest, 51u);
  EXPECT_EQ(most, 71u);
}

}  // namespace
}  // namespace zem::selfcheck
