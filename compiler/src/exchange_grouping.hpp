// The planning half of exchange lowering: one exchange phase's transfers coalesced into fan-out
// groups, the groups' conflict graph, its saturation-first colouring and the order in which the
// colour classes run as slots. The encoding half (lowering.cpp) turns the slots into rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zem/compiler/allocation_index.hpp"
#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::compiler {

// One tensor share that one tile sends to one or more tiles, before encoding.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  // Ascending and without repeats once grouping is done.
  std::vector<std::uint16_t> destinations;

  bool operator==(const PendingGroup&) const = default;
};

// Per group index, the ascending indices of the groups that conflict with it.
using ConflictGraph = std::vector<std::vector<std::size_t>>;

// The plan of one exchange phase: its groups and, per slot in running order, the indices of the
// slot's groups ascending.
struct ExchangePhasePlan {
  std::vector<PendingGroup> groups;
  std::vector<std::vector<std::size_t>> slots;
};

// Returns the fan-out groups of the transfers: a transfer joins the first group with its source,
// tensor and byte count; destinations end up ascending without repeats. Never fails.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);

// Returns the conflict graph of the groups, found through an index of the tiles' roles so that
// the cost follows the conflicts rather than every pair of groups. Never fails.
ConflictGraph build_conflict_graph(std::span<const PendingGroup> groups);

// Returns every group's colour under the saturation-first colouring: the uncoloured group with
// the most distinct neighbour colours, then the highest degree, the smallest source, the smallest
// tensor and the highest index takes the smallest colour free among its neighbours. Never fails.
std::vector<std::size_t> colour_groups(std::span<const PendingGroup> groups,
                                       const ConflictGraph& adjacency);

// Returns the colour classes: class c holds the indices of the groups of colour c, ascending.
std::vector<std::vector<std::size_t>> colour_classes(std::span<const std::size_t> colours);

// Returns true when the tile holds the tensor as the phase begins: a Home allocation, whatever its
// lifetime, or a receive buffer of an earlier phase that is live at `phase`.
bool held_before_phase(const AllocationIndex& index, TensorRegion region, std::size_t phase);

// Returns the address the tile sends the tensor from when it held it as the phase began: its
// first earlier receive buffer live at `phase`, else its first Home allocation; nothing when not
// held.
std::optional<std::uint32_t> held_address(const AllocationIndex& index, TensorRegion region,
                                          std::size_t phase);

// Returns the classes in running order: repeatedly the lowest-coloured class whose sources all
// hold their tensors, each slot's destinations then holding theirs; fails with "exchange staging
// dependencies contain a cycle" when no remaining class is ready.
std::expected<std::vector<std::vector<std::size_t>>, CompileError> order_slots(
    std::span<const PendingGroup> groups, std::vector<std::vector<std::size_t>> classes,
    const AllocationIndex& index, std::size_t phase);

// Returns the plan of exchange phase `phase`; fails with the error of validate_transfers or of
// order_slots.
std::expected<ExchangePhasePlan, CompileError> plan_exchange_phase(
    std::span<const Transfer> transfers, std::size_t phase, const AllocationIndex& index);

}  // namespace zem::compiler
