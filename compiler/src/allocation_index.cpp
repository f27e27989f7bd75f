#include "zem/compiler/allocation_index.hpp"

#include <fmt/format.h>

namespace zem::compiler {

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) {
  for (const Allocation& allocation : allocations) {
    by_location_[TensorRegion{allocation.tensor, allocation.tile}].push_back(&allocation);
  }
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  auto found = by_location_.find(TensorRegion{tensor, tile});
  if (found == by_location_.end()) {
    return {};
  }
  return found->second;
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor,
                                                                         std::uint16_t tile) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.is_home()) {
      return allocation->address;
    }
  }
  return std::unexpected(CompileError::memory(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile)));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(
    TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const {
  // A receive buffer is the input only for the phase it was filled for; a buffer that merely
  // stays live across this phase belongs to another reader.
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.staging() != nullptr && allocation->live_until == compute_phase) {
      return allocation->address;
    }
  }
  return home_address(tensor, tile);
}

}  // namespace zem::compiler
