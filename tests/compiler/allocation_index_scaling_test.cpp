// The allocation index keeps its regions in one list sorted by tensor and tile, found through a
// table of tensors; these tests hold every look-up to the literal answer, a scan of the whole
// allocation list in schedule order, on many random lists.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/literal_lookup.hpp"
#include "support/split_mix.hpp"
#include "zem/compiler/allocation_index.hpp"
#include "zem/compiler/blocked_gemm.hpp"

namespace zem::compiler {
namespace {

using test_support::literal_at;
using test_support::literal_home;
using test_support::literal_input;
using test_support::SplitMix;

// Every look-up of every region the list names, and of the regions next to them that it does not.
void expect_index_matches_scan(const std::vector<Allocation>& allocations) {
  const AllocationIndex index(allocations);
  std::set<std::pair<std::size_t, std::uint16_t>> regions{{0, 65535}};
  for (const Allocation& allocation : allocations) {
    for (const int tile_step : {-1, 0, 1}) {
      for (const int tensor_step : {-1, 0, 1}) {
        regions.emplace(allocation.tensor.value + static_cast<std::size_t>(tensor_step),
                        static_cast<std::uint16_t>(allocation.tile + tile_step));
      }
    }
  }
  for (const auto& [tensor_value, tile] : regions) {
    const TensorId tensor{tensor_value};
    const auto found = index.at(tensor, tile);
    ASSERT_EQ(std::vector<const Allocation*>(found.begin(), found.end()),
              literal_at(allocations, tensor, tile))
        << "tensor " << tensor_value << " tile " << tile;
    ASSERT_EQ(index.home_address(tensor, tile), literal_home(allocations, tensor, tile))
        << "tensor " << tensor_value << " tile " << tile;
    for (std::size_t phase = 0; phase < 8; ++phase) {
      ASSERT_EQ(index.compute_input_address(tensor, tile, phase),
                literal_input(allocations, tensor, tile, phase))
          << "tensor " << tensor_value << " tile " << tile << " phase " << phase;
    }
  }
}

Allocation random_allocation(SplitMix& rng, std::size_t tensor, std::uint16_t tile) {
  const std::size_t from = rng.below(6);
  const std::size_t until = from + rng.below(4);
  const AllocationKind kind = rng.below(3) == 0
                                  ? AllocationKind(AllocationKind::ExchangeStaging{rng.below(6)})
                                  : AllocationKind(AllocationKind::Home{});
  return Allocation{TensorId{tensor},
                    tile,
                    static_cast<std::uint32_t>(rng.below(1 << 20) * 4),
                    64,
                    from,
                    until,
                    kind};
}

TEST(AllocationIndexScaling, RandomListsMatchTheScan) {
  SplitMix rng(0x1dea5ull);
  for (int trial = 0; trial < 150; ++trial) {
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    // Small tensor numbers make a tensor table, huge ones a sorted search; few tiles make
    // repeated regions and gaps.
    const bool huge_tensors = trial % 3 == 0;
    std::vector<Allocation> allocations;
    const std::size_t count = rng.below(80);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t tensor =
          huge_tensors ? (rng.next() | (std::size_t{1} << 62)) >> rng.below(4) : rng.below(12);
      allocations.push_back(
          random_allocation(rng, tensor, static_cast<std::uint16_t>(rng.below(10))));
    }
    expect_index_matches_scan(allocations);
  }
}

// Lists shaped like a compiled schedule: every tensor on a run of consecutive tiles, then receive
// buffers of the same tensors on further tiles, sometimes a second allocation of a region.
TEST(AllocationIndexScaling, CompiledShapesMatchTheScan) {
  SplitMix rng(0xc0ffeeull);
  for (int trial = 0; trial < 100; ++trial) {
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    std::vector<Allocation> allocations;
    const std::size_t tensors = 1 + rng.below(8);
    for (std::size_t tensor = 0; tensor < tensors; ++tensor) {
      const auto first = static_cast<std::uint16_t>(rng.below(3));
      const std::size_t tiles = 1 + rng.below(20);
      for (std::size_t t = 0; t < tiles; ++t) {
        allocations.push_back(
            random_allocation(rng, tensor, static_cast<std::uint16_t>(first + t)));
        allocations.back().kind = AllocationKind::Home{};
      }
    }
    const std::size_t buffers = rng.below(30);
    for (std::size_t b = 0; b < buffers; ++b) {
      allocations.push_back(random_allocation(rng, rng.below(tensors + 1),
                                              static_cast<std::uint16_t>(rng.below(30))));
    }
    expect_index_matches_scan(allocations);
  }
}

TEST(AllocationIndexScaling, BlockedGemmPlanMatchesTheScan) {
  const auto plan = plan_blocked_gemm(BlockedGemmConfig{320, 64, 64, 0xA0000, 0xE8000});
  ASSERT_TRUE(plan.has_value());
  expect_index_matches_scan(plan->schedule.allocations);
}

}  // namespace
}  // namespace zem::compiler
