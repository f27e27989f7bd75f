// The address look-ups as scans of the whole allocation list in schedule order: the literal
// algorithm the allocation index and tile-program lowering are compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::test_support {

// Every allocation of the tensor on the tile, in list order.
inline std::vector<const compiler::Allocation*> literal_at(
    const std::vector<compiler::Allocation>& allocations, compiler::TensorId tensor,
    std::uint16_t tile) {
  std::vector<const compiler::Allocation*> region;
  for (const compiler::Allocation& allocation : allocations) {
    if (allocation.tensor == tensor && allocation.tile == tile) {
      region.push_back(&allocation);
    }
  }
  return region;
}

// The address of the first home share of the tensor on the tile; fails with the missing-home
// error when there is none.
inline std::expected<std::uint32_t, compiler::CompileError> literal_home(
    const std::vector<compiler::Allocation>& allocations, compiler::TensorId tensor,
    std::uint16_t tile) {
  for (const compiler::Allocation& allocation : allocations) {
    if (allocation.tensor == tensor && allocation.tile == tile && allocation.kind.is_home()) {
      return allocation.address;
    }
  }
  return std::unexpected(compiler::CompileError::memory("missing home allocation for tensor " +
                                                        std::to_string(tensor.value) + " on tile " +
                                                        std::to_string(tile)));
}

// Where a compute phase reads the tensor on the tile: the first receive buffer that lives until
// that phase, else the home share; fails as `literal_home` does.
inline std::expected<std::uint32_t, compiler::CompileError> literal_input(
    const std::vector<compiler::Allocation>& allocations, compiler::TensorId tensor,
    std::uint16_t tile, std::size_t phase) {
  for (const compiler::Allocation& allocation : allocations) {
    if (allocation.tensor == tensor && allocation.tile == tile &&
        allocation.kind.staging() != nullptr && allocation.live_until == phase) {
      return allocation.address;
    }
  }
  return literal_home(allocations, tensor, tile);
}

}  // namespace zem::test_support
