#include "zem/compiler/allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zem::compiler {
namespace {

using Result = std::expected<std::uint32_t, CompileError>;

constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
constexpr MemoryPlacement kLow = MemoryPlacement::Low;
constexpr MemoryPlacement kHigh = MemoryPlacement::High;

// One printable line per outcome, so a mismatch shows both sides in full.
std::string outcome(const Result& result) {
  return result ? fmt::format("address 0x{:x}", *result) : fmt::format("{}", result.error());
}

std::string address(std::uint32_t value) { return fmt::format("address 0x{:x}", value); }
std::string memory_error(std::string_view text) {
  return fmt::format("{}", CompileError::memory(std::string(text)));
}
std::string no_region(std::uint32_t size, std::uint16_t tile, std::uint32_t base,
                      std::uint32_t limit) {
  return memory_error(
      fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}", size, tile, base, limit));
}
const std::string kInvalid = memory_error("invalid allocation constraint");
const std::string kOverflow = memory_error("allocation address overflow");

Allocation allocation(std::uint16_t tile, std::uint32_t at, std::uint32_t size,
                      std::size_t live_from, std::size_t live_until) {
  return Allocation{.tensor = TensorId{0},
                    .tile = tile,
                    .address = at,
                    .size = size,
                    .live_from = live_from,
                    .live_until = live_until,
                    .kind = AllocationKind::Home{}};
}

// The search taken literally: one alignment step at a time, every candidate against the whole
// list. The fast search must agree with it on every input, errors included.
Result literal_walk(std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
                    std::size_t live_from, std::size_t live_until, MemoryConstraint c) {
  const bool power_of_two = c.alignment != 0 && (c.alignment & (c.alignment - 1)) == 0;
  if (size == 0 || live_from >= live_until || !power_of_two || c.base >= c.limit ||
      size > c.limit - c.base) {
    return std::unexpected(CompileError::memory("invalid allocation constraint"));
  }
  const auto fits = [&](std::uint64_t a) {
    if (a + size > c.limit) return false;
    for (const Allocation& o : allocations) {
      const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{o.address} + o.size, kTop);
      if (o.tile == tile && live_from < o.live_until && o.live_from < live_until &&
          o.address < a + size && a < end) {
        return false;
      }
    }
    return true;
  };
  const auto none = [&] {
    return std::unexpected(CompileError::memory(fmt::format(
        "no {}-byte region for tile {} in 0x{:x}..0x{:x}", size, tile, c.base, c.limit)));
  };
  if (c.placement == MemoryPlacement::High) {
    std::uint64_t a = (c.limit - size) & ~(c.alignment - 1);
    while (true) {
      if (a >= c.base && fits(a)) return static_cast<std::uint32_t>(a);
      if (a < c.alignment) return none();
      const std::uint64_t previous = a - c.alignment;
      if (previous < c.base) return none();
      a = previous;
    }
  }
  std::uint64_t a = (std::uint64_t{c.base} + c.alignment - 1) / c.alignment * c.alignment;
  if (a > kTop) return std::unexpected(CompileError::memory("allocation address overflow"));
  while (a <= c.limit - size) {
    if (fits(a)) return static_cast<std::uint32_t>(a);
    a += c.alignment;
    if (a > kTop) return std::unexpected(CompileError::memory("allocation address overflow"));
  }
  return none();
}

struct Request {
  std::uint16_t tile;
  std::uint32_t size;
  std::size_t live_from, live_until;
  MemoryConstraint constraint;
};

struct Case {
  std::string name;
  std::vector<Allocation> allocations;
  Request request;
  std::string expected;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request& r = c.request;
    const Result fast =
        find_free_region(c.allocations, r.tile, r.size, r.live_from, r.live_until, r.constraint);
    EXPECT_EQ(outcome(fast), c.expected);
    // The literal walk is the meaning of the search: pin it to the same examples.
    EXPECT_EQ(outcome(literal_walk(c.allocations, r.tile, r.size, r.live_from, r.live_until,
                                   r.constraint)),
              c.expected);
  }
}

TEST(FindFreeRegion, PlacesAtEitherEndAndReusesDeadStorage) {
  const MemoryConstraint high{0x50000, 0x54000, 32, kHigh};
  const MemoryConstraint low{0x50000, 0x54000, 32, kLow};
  const std::vector<Allocation> top_block{allocation(0, 0x53F00, 256, 0, 1)};
  expect_cases({
      {"empty list, High", {}, {0, 256, 0, 1, high}, address(0x53F00)},
      {"empty list, Low", {}, {0, 256, 0, 1, low}, address(0x50000)},
      {"co-live on the same tile goes below", top_block, {0, 256, 0, 1, high}, address(0x53E00)},
      {"lifetime starting where the other ends reuses it",
       top_block,
       {0, 256, 1, 2, high},
       address(0x53F00)},
      {"another tile ignores it", top_block, {1, 256, 0, 1, high}, address(0x53F00)},
      {"Low skips past it",
       {allocation(0, 0x50000, 256, 0, 1)},
       {0, 256, 0, 1, low},
       address(0x50100)},
      {"Low jumps to the next aligned address above an unaligned end",
       {allocation(0, 0x50000, 1, 0, 1)},
       {0, 32, 0, 1, low},
       address(0x50020)},
      {"High jumps below an unaligned start",
       {allocation(0, 0x53FF1, 1, 0, 1)},
       {0, 32, 0, 1, high},
       address(0x53FC0)},
      {"other tiles never conflict, whatever they hold",
       {allocation(1, 0, kTop, 0, 100), allocation(2, 0x50000, 0x4000, 0, 100)},
       {0, 256, 0, 1, low},
       address(0x50000)},
  });
}

TEST(FindFreeRegion, ReadsLifetimesAsHalfOpen) {
  const MemoryConstraint low{0x50000, 0x50040, 32, kLow};
  const MemoryConstraint high{0x50000, 0x50040, 32, kHigh};
  const std::vector<Allocation> held{allocation(7, 0x50000, 64, 3, 5)};
  const std::string none = no_region(32, 7, 0x50000, 0x50040);
  EXPECT_EQ(none, memory_error("no 32-byte region for tile 7 in 0x50000..0x50040"));
  expect_cases({
      {"shares phase 4, Low", held, {7, 32, 4, 6, low}, none},
      {"shares phase 4, High", held, {7, 32, 4, 6, high}, none},
      {"starts where it ends", held, {7, 32, 5, 6, low}, address(0x50000)},
      {"ends where it starts", held, {7, 32, 1, 3, low}, address(0x50000)},
      {"contains it", held, {7, 32, 0, 9, high}, none},
  });
}

TEST(FindFreeRegion, EmptyAllocationMeetsOnlyARegionStraddlingIt) {
  const MemoryConstraint low{0x100, 0x200, 16, kLow};
  const MemoryConstraint high{0x100, 0x200, 16, kHigh};
  expect_cases({
      {"ends at it", {allocation(0, 0x110, 0, 0, 1)}, {0, 16, 0, 1, low}, address(0x100)},
      {"begins at it", {allocation(0, 0x100, 0, 0, 1)}, {0, 16, 0, 1, low}, address(0x100)},
      {"straddles it, Low", {allocation(0, 0x108, 0, 0, 1)}, {0, 16, 0, 1, low}, address(0x110)},
      {"straddles it, High", {allocation(0, 0x1F8, 0, 0, 1)}, {0, 16, 0, 1, high}, address(0x1E0)},
  });
}

TEST(FindFreeRegion, WholeWindowAndEdgesOfTheAddressSpace) {
  const std::uint32_t half = 0x80000000;
  const std::vector<Allocation> at_half{allocation(0, half, 16, 0, 1)};
  expect_cases({
      {"whole window at an aligned base",
       {},
       {0, 0x40, 0, 1, {0x50000, 0x50040, 32, kHigh}},
       address(0x50000)},
      {"whole window at an unaligned base, Low",
       {},
       {0, 0x40, 0, 1, {0x50010, 0x50050, 32, kLow}},
       no_region(0x40, 0, 0x50010, 0x50050)},
      {"whole window at an unaligned base, High",
       {},
       {0, 0x40, 0, 1, {0x50010, 0x50050, 32, kHigh}},
       no_region(0x40, 0, 0x50010, 0x50050)},
      {"whole window taken",
       {allocation(0, 0x50000, 1, 0, 1)},
       {0, 0x40, 0, 1, {0x50000, 0x50040, 32, kLow}},
       no_region(0x40, 0, 0x50000, 0x50040)},
      {"High steps below 0 without overflow",
       {allocation(0, 0, 32, 0, 1)},
       {0, 32, 0, 1, {0, 0x40, 64, kHigh}},
       memory_error("no 32-byte region for tile 0 in 0x0..0x40")},
      {"Low steps past the top of the space",
       at_half,
       {0, 16, 0, 1, {half, kTop, half, kLow}},
       kOverflow},
      {"High steps down to 0, below the base",
       at_half,
       {0, 16, 0, 1, {half, kTop, half, kHigh}},
       no_region(16, 0, half, kTop)},
      {"Low base rounds up past the top of the space",
       {},
       {0, 16, 0, 1, {0xFFFFFF01, kTop, 256, kLow}},
       kOverflow},
      {"Low leaves the window at the top without passing 2^32 - 1",
       {allocation(0, 0xFFFFFF00, 0x100, 0, 1)},
       {0, 16, 0, 1, {0xFFFFFF00, 0xFFFFFFFE, 16, kLow}},
       no_region(16, 0, 0xFFFFFF00, 0xFFFFFFFE)},
      {"Low steps past 2^32 - 1 from the last aligned candidate",
       {allocation(0, 0xFFFFFF00, 0x100, 0, 1)},
       {0, 8, 0, 1, {0xFFFFFF00, kTop, 16, kLow}},
       kOverflow},
      {"an existing end past the top saturates instead of wrapping",
       {allocation(0, 0xFFFFFF00, 0x200, 0, 1)},
       {0, 16, 0, 1, {0xFFFFFE00, kTop, 16, kHigh}},
       address(0xFFFFFEF0)},
  });
}

TEST(FindFreeRegion, RefusesInvalidConstraints) {
  const MemoryConstraint ok{0x50000, 0x50100, 32, kLow};
  const auto with = [&](auto change) {
    MemoryConstraint c = ok;
    change(c);
    return c;
  };
  expect_cases({
      {"size 0", {}, {0, 0, 0, 1, ok}, kInvalid},
      {"empty lifetime", {}, {0, 32, 3, 3, ok}, kInvalid},
      {"inverted lifetime", {}, {0, 32, 4, 3, ok}, kInvalid},
      {"alignment 0", {}, {0, 32, 0, 1, with([](auto& c) { c.alignment = 0; })}, kInvalid},
      {"alignment 3", {}, {0, 32, 0, 1, with([](auto& c) { c.alignment = 3; })}, kInvalid},
      {"base at limit", {}, {0, 32, 0, 1, with([](auto& c) { c.limit = c.base; })}, kInvalid},
      {"base above limit",
       {},
       {0, 32, 0, 1, with([](auto& c) { c.limit = c.base - 1; })},
       kInvalid},
      {"size one beyond the window", {}, {0, 0x101, 0, 1, ok}, kInvalid},
      {"size exactly the window", {}, {0, 0x100, 0, 1, ok}, address(0x50000)},
  });
}

// Windows, alignments, lifetimes and lists small enough for the literal walk, placed at the
// bottom, the middle and the top of the 32-bit space so that both edges are exercised.
TEST(FindFreeRegion, AgreesWithTheLiteralWalkOnRandomRequests) {
  std::mt19937_64 rng(0x5eed'a110c);
  const auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  constexpr std::array<std::uint32_t, 12> kAlignments{1, 1, 2, 4, 8, 16, 32, 64, 128, 256, 0, 3};
  constexpr int kCases = 20000;
  int addresses = 0, no_regions = 0, overflows = 0, invalid = 0;
  for (int i = 0; i < kCases; ++i) {
    const std::uint64_t span = uniform(1, 400);
    std::uint64_t origin = 0;
    switch (uniform(0, 2)) {
      case 0:
        origin = uniform(0, 64);
        break;
      case 1:
        origin = uniform(0x1000, 0x7FFFFFFF);
        break;
      default:
        origin = kTop - span - uniform(0, 64);
        break;
    }
    MemoryConstraint c;
    c.base = static_cast<std::uint32_t>(origin);
    c.limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(origin + span, kTop));
    if (uniform(0, 40) == 0) std::swap(c.base, c.limit);
    c.alignment =
        uniform(0, 60) == 0 ? 0x80000000 : kAlignments[uniform(0, kAlignments.size() - 1)];
    c.placement = uniform(0, 1) == 0 ? kLow : kHigh;

    std::vector<Allocation> list(uniform(0, 8));
    for (Allocation& a : list) {
      const std::uint64_t at = uniform(origin > 80 ? origin - 80 : 0, origin + span + 40);
      const std::uint64_t size = uniform(0, 30) == 0 ? kTop : uniform(0, 120);
      const std::size_t from = uniform(0, 4);
      a = allocation(static_cast<std::uint16_t>(uniform(0, 2)),
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(at, kTop)),
                     static_cast<std::uint32_t>(size), from, from + uniform(0, 3));
    }
    const auto tile = static_cast<std::uint16_t>(uniform(0, 2));
    const auto size =
        static_cast<std::uint32_t>(uniform(0, 30) == 0 ? 0 : uniform(1, span / 2 + 8));
    const std::size_t from = uniform(0, 4);
    const std::size_t until = uniform(0, 30) == 0 ? from : from + uniform(1, 3);

    const std::string expected = outcome(literal_walk(list, tile, size, from, until, c));
    const std::string actual = outcome(find_free_region(list, tile, size, from, until, c));
    ASSERT_EQ(actual, expected) << "case " << i << ": tile " << tile << ", size " << size
                                << ", live " << from << ".." << until << ", window 0x" << std::hex
                                << c.base << "..0x" << c.limit << ", alignment 0x" << c.alignment
                                << ", " << c.placement << ", list "
                                << ::testing::PrintToString(list);
    if (expected.starts_with("address")) {
      ++addresses;
    } else if (expected == kOverflow) {
      ++overflows;
    } else if (expected == kInvalid) {
      ++invalid;
    } else {
      ++no_regions;
    }
  }
  // Every outcome must be well represented, or the comparison proves little.
  EXPECT_GT(addresses, kCases / 4);
  EXPECT_GT(no_regions, kCases / 20);
  EXPECT_GT(overflows, kCases / 200);
  EXPECT_GT(invalid, kCases / 50);
}

// A thousand co-live allocations across the whole 32-bit space with alignment 1: a one-step walk
// would take billions of steps and never finish here; the jumping search answers in both
// directions (its speed is measured by the planners benchmark).
TEST(FindFreeRegion, CrossesTheWholeAddressSpace) {
  constexpr std::uint32_t kStride = 4294967;
  constexpr std::uint32_t kGap = 50;  // too small for the 100-byte request
  std::vector<Allocation> list;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    list.push_back(allocation(0, 100 + i * kStride, kStride - kGap, 0, 10));
    list.push_back(allocation(1, i * kStride, kStride, 0, 10));   // another tile
    list.push_back(allocation(0, i * kStride, kStride, 10, 20));  // dead by then
  }
  std::shuffle(list.begin(), list.end(), std::mt19937(7));
  const std::uint32_t free_top = 100 + 999 * kStride + (kStride - kGap);  // 4294967050

  const Result low = find_free_region(list, 0, 100, 0, 1, {1, kTop, 1, kLow});
  const Result high = find_free_region(list, 0, 100, 0, 1, {0, free_top + 99, 1, kHigh});
  const Result none = find_free_region(list, 0, 100, 0, 1, {1, free_top + 99, 1, kHigh});

  EXPECT_EQ(outcome(low), address(free_top));
  EXPECT_EQ(outcome(high), address(0));
  EXPECT_EQ(outcome(none), no_region(100, 0, 1, free_top + 99));
}

}  // namespace
}  // namespace zem::compiler
