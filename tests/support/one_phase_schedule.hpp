// A schedule of one exchange phase and the allocations that lowering reads for it, which the
// exchange-lowering tests and benchmarks build their phases from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "zem/compiler/schedule.hpp"

namespace zem::test_support {

inline constexpr std::uint32_t kOnePhaseHomeAddress = 0x62000;
inline constexpr std::uint32_t kOnePhaseBufferAddress = 0x52000;

// One exchange phase of the transfers over `tile_count` tiles: a Home allocation per tensor and
// source tile, a receive buffer of phase 0 per tensor and destination tile, each sized by the
// first transfer naming it, live from 0 to 1, in transfer order. Validates nothing.
inline compiler::Schedule one_phase_schedule(std::vector<compiler::Transfer> transfers,
                                             std::uint16_t tile_count) {
  using compiler::Allocation;
  using compiler::AllocationKind;
  compiler::Schedule schedule;
  // (tensor, tile, is a receive buffer) of every allocation made so far.
  std::set<std::tuple<std::size_t, std::uint16_t, bool>> made;
  for (const compiler::Transfer& t : transfers) {
    if (made.emplace(t.tensor.value, t.source_tile, false).second) {
      schedule.allocations.push_back(Allocation{t.tensor, t.source_tile, kOnePhaseHomeAddress,
                                                t.bytes, 0, 1, AllocationKind::Home{}});
    }
    if (made.emplace(t.tensor.value, t.destination_tile, true).second) {
      schedule.allocations.push_back(Allocation{t.tensor, t.destination_tile,
                                                kOnePhaseBufferAddress, t.bytes, 0, 1,
                                                AllocationKind::ExchangeStaging{0}});
    }
  }
  schedule.phases.push_back(compiler::Phase::Exchange{std::move(transfers)});
  schedule.tile_count = tile_count;
  return schedule;
}

}  // namespace zem::test_support
