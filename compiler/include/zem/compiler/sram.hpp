// The tile SRAM planner: gives every tensor share and receive buffer of a compiled graph a byte
// range in its tile's SRAM, first fit in address order, reusing bytes across disjoint phase
// lifetimes. compile runs it once its phases exist; its result becomes Schedule::allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::compiler {

// The allocations already placed on each tile, in placement order; only ever looked up by tile.
using TileAllocations = std::unordered_map<std::uint16_t, std::vector<Allocation>>;

// Returns value rounded up to a multiple of alignment (an alignment of 0 counts as 1); a result
// beyond the u32 range wraps modulo 2^32, so callers that can get there use checked_align_u32.
[[nodiscard]] std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment);

// Returns value rounded up to a multiple of alignment (0 counts as 1), or nothing when the rounded
// value does not fit in u32.
[[nodiscard]] std::optional<std::uint32_t> checked_align_u32(std::uint32_t value,
                                                             std::uint32_t alignment);

// Returns the tensor's per-tile share in bytes under the layout (elements times 4 over the
// layout's tile count, rounded up; an empty tile list counts as one tile); saturates at the
// largest machine word when the tensor's byte size does not fit one.
[[nodiscard]] std::size_t local_bytes(const Tensor& tensor, const Layout& layout);

// Returns whether two phase lifetimes share a phase, both ends of each counting as live.
[[nodiscard]] constexpr bool lifetimes_overlap(std::size_t a_start, std::size_t a_end,
                                               std::size_t b_start, std::size_t b_end) {
  return a_start <= b_end && b_start <= a_end;
}

// Returns the SRAM plan of a graph's phases: every home share (tensor order, then layout tile
// order), then every receive buffer (phase order, then transfer order); fails with the first
// region that does not fit, or with a Graph error when the layouts or phases do not match the
// graph.
[[nodiscard]] std::expected<std::vector<Allocation>, CompileError> plan_memory(
    const Graph& graph, std::span<const Layout> layouts, std::span<const Phase> phases,
    const CompilerOptions& options);

// Places one region first fit on its tile within [allocation_base, allocation_limit) and appends
// it to both lists; fails with "address overflow" or "tile {} exceeds data limit allocating {}"
// (the label names the region).
[[nodiscard]] std::expected<void, CompileError> allocate_region(
    std::vector<Allocation>& allocations, TileAllocations& by_tile, TensorId tensor,
    std::uint16_t tile, std::uint32_t size, std::size_t live_from, std::size_t live_until,
    std::uint32_t alignment, AllocationKind kind, std::uint32_t allocation_base,
    std::uint32_t allocation_limit, std::string_view label);

}  // namespace zem::compiler
