// Exchange lowering: lower_exchanges (also reached as Schedule::lower_exchanges) turns every
// exchange phase into coalesced fan-out groups, colours their conflicts into time slots on one
// cycle timeline and encodes them into one exchange program per taking-part tile, with a cost.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zem/compiler/error.hpp"
#include "zem/compiler/lowered.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::compiler {

// Returns one lowered phase per exchange phase of the schedule, in phase order; fails on a
// topology with fewer tiles than the schedule, the first invalid transfer, a missing allocation
// or an exchange encoder error. Schedule::lower_exchanges forwards here.
[[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
    const Schedule& schedule, const exchange::Topology& topology);

// Returns true when two fan-out groups cannot share a time slot: they share their source, one
// sends from a tile the other receives on, or both receive on one tile. Never fails.
[[nodiscard]] bool exchange_groups_conflict(std::uint16_t left_source,
                                            std::span<const std::uint16_t> left_destinations,
                                            std::uint16_t right_source,
                                            std::span<const std::uint16_t> right_destinations);

}  // namespace zem::compiler
