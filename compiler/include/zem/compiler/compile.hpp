// The compile driver: turns a tensor graph and compiler options into a Schedule (layouts, exchange
// and compute phases with one kernel command per output tile, the SRAM plan and every tile's
// peak). Schedule lowering re-checks exchange phases with validate_transfers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string_view>

#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::compiler {

// Returns the schedule of the graph under the options, or the first error of graph validation,
// the option checks, transfer validation or the SRAM plan.
[[nodiscard]] std::expected<Schedule, CompileError> compile(const Graph& graph,
                                                            const CompilerOptions& options);

// Returns the layout of one tensor over tiles 0 to n - 1, n its size in KiB clamped to
// [1, tile_count] (a tile count of 0 still gives one tile).
[[nodiscard]] Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Returns the worker count of a kernel that computes this tensor: 6 from 96 elements up, else 1.
[[nodiscard]] std::uint8_t worker_count(const Tensor& tensor);

// Returns the kernel operation name of an operation kind.
[[nodiscard]] std::string_view operation_name(const OpKind& kind);

// Checks one exchange phase's transfers; fails with "invalid exchange transfer" for a transfer to
// its own source or of 0 bytes, and with "multiple sends target one tensor region in an epoch"
// when two transfers send one tensor to one tile.
[[nodiscard]] std::expected<void, CompileError> validate_transfers(
    std::span<const Transfer> transfers);

// Returns every tile's peak SRAM: the highest end of its allocations counted from the lower of
// the two window bases (an allocation ending below that base counts 0); tiles without allocations
// have no entry.
[[nodiscard]] std::map<std::uint16_t, std::uint32_t> peak_sram(
    std::span<const Allocation> allocations, const CompilerOptions& options);

// Returns the largest value of a peak map, 0 for an empty one.
[[nodiscard]] std::uint32_t peak_bytes(const std::map<std::uint16_t, std::uint32_t>& peaks);

}  // namespace zem::compiler
