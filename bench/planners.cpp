// The two planners that work without a graph: the constrained region allocator searching large
// windows that thousands of allocations crowd, and the blocked matrix-product planner up to the
// largest grid the board preset holds (38 x 38 blocks on 1444 tiles).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zem/compiler.hpp"

namespace {

using namespace zem::compiler;

constexpr std::uint32_t kWindowBase = 0x58000;
constexpr std::uint32_t kWindowLimit = 0xE0000;
constexpr std::uint32_t kRegion = 128;

// `count` regions of 128 bytes on tile 0 packed from one end of the data window, with staggered
// lifetimes that all meet the request's, plus as many on tile 1 that must be skipped; the list is
// shuffled so that no order helps the search. The only free place for the request lies beyond the
// packed regions, so the search has to get past every one of them.
std::vector<Allocation> crowded_window(std::size_t count, MemoryPlacement placement) {
  std::vector<Allocation> allocations;
  allocations.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto offset = static_cast<std::uint32_t>(i * kRegion);
    const std::uint32_t address =
        placement == MemoryPlacement::Low ? kWindowBase + offset : kWindowLimit - kRegion - offset;
    const std::size_t from = i % 4;
    allocations.push_back(
        Allocation{TensorId{i}, 0, address, kRegion, from, from + 6, AllocationKind::Home{}});
    allocations.push_back(
        Allocation{TensorId{i}, 1, address, kRegion, 0, 64, AllocationKind::Home{}});
  }
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = allocations.size() - 1; i > 0; --i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(allocations[i], allocations[(state >> 33) % (i + 1)]);
  }
  return allocations;
}

void find_region(benchmark::State& state, MemoryPlacement placement) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<Allocation> allocations = crowded_window(count, placement);
  const MemoryConstraint constraint{kWindowBase, kWindowLimit, 16, placement};
  for (auto _ : state) {
    auto address = find_free_region(allocations, 0, 256, 2, 8, constraint);
    if (!address) {
      state.SkipWithError(fmt::format("{}", address.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(address);
  }
  state.counters["per_allocation"] = benchmark::Counter(
      static_cast<double>(allocations.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FindFreeRegionLow(benchmark::State& state) { find_region(state, MemoryPlacement::Low); }
void BM_FindFreeRegionHigh(benchmark::State& state) { find_region(state, MemoryPlacement::High); }

void BM_PlanBlockedGemm(benchmark::State& state) {
  const auto grid = static_cast<std::uint16_t>(state.range(0));
  const BlockedGemmConfig config{static_cast<std::uint16_t>(grid * 64), 64, 1472, 0xA0000, 0xE8000};
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto plan = plan_blocked_gemm(config);
    if (!plan) {
      state.SkipWithError(fmt::format("{}", plan.error()).c_str());
      return;
    }
    allocations = plan->schedule.allocations.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["tiles"] = static_cast<double>(grid) * grid;
  state.counters["per_allocation"] = benchmark::Counter(
      static_cast<double>(allocations),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_FindFreeRegionLow)->Arg(1024)->Arg(2048)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindFreeRegionHigh)->Arg(1024)->Arg(2048)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanBlockedGemm)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(38)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
