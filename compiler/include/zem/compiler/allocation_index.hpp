// AllocationIndex: a schedule's SRAM allocations grouped by tensor region (tensor, tile), so that
// exchange lowering and tile-program lowering can find source, receive-buffer, output and input
// addresses without scanning the whole allocation list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::compiler {

// A tensor and the tile that holds (or receives) a share of it.
struct TensorRegion {
  TensorId tensor;
  std::uint16_t tile = 0;
  bool operator==(const TensorRegion&) const = default;
};

// Refers into the allocation list it was built from, which must outlive it unchanged. Every
// look-up takes the first matching allocation, so each region keeps the schedule's order. The
// regions lie in one list sorted by tensor and tile, so that neighbouring tiles' look-ups of one
// tensor touch neighbouring memory however large the schedule grows.
class AllocationIndex {
 public:
  // Indexes the allocations by region, in list order; never fails.
  explicit AllocationIndex(std::span<const Allocation> allocations);
  // The index would dangle over a temporary list.
  explicit AllocationIndex(std::vector<Allocation>&& allocations) = delete;

  // Returns the region's allocations in schedule order; empty when it has none.
  [[nodiscard]] std::span<const Allocation* const> at(TensorId tensor, std::uint16_t tile) const;

  // Returns the address of the region's first Home allocation, whatever its lifetime; fails with
  // CompileError::Memory when the region has none.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> home_address(TensorId tensor,
                                                                        std::uint16_t tile) const;

  // Returns the address from which compute phase `compute_phase` reads the tensor on the tile:
  // the first receive buffer whose live_until is that phase, else the home share; fails as
  // home_address does.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> compute_input_address(
      TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const;

 private:
  // The allocations of one tensor, positions [start, end) of by_region_. When they hold every
  // tile from first_tile on exactly once, in order, a tile's region is found by its offset alone.
  struct TensorEntries {
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint16_t first_tile = 0;
    bool dense = false;
  };

  // What the address look-ups read of one allocation, kept beside its pointer so that they
  // stay inside the index instead of visiting the allocation list all over.
  struct RegionEntry {
    std::size_t live_until = 0;
    std::uint32_t address = 0;
    std::uint16_t tile = 0;
    bool home = false;
  };

  // The tensor's allocations, or nullptr when it has none.
  const TensorEntries* tensor_entries(TensorId tensor) const;
  // Positions [first, last) of by_region_ that hold the region; first == last when it has none.
  std::pair<std::size_t, std::size_t> region_range(TensorId tensor, std::uint16_t tile) const;

  // Every allocation, ascending by tensor and then tile; within a region in schedule order.
  std::vector<const Allocation*> by_region_;
  // The look-up fields of by_region_, position for position.
  std::vector<RegionEntry> entries_;
  // One per tensor that has allocations, ascending by tensor, with that tensor in `tensors_`.
  std::vector<TensorEntries> by_tensor_;
  std::vector<std::size_t> tensors_;
  // Position + 1 in by_tensor_ of every tensor below its size (0: none), when tensor numbers are
  // compact enough for a table; empty otherwise.
  std::vector<std::uint32_t> tensor_slot_;
};

}  // namespace zem::compiler
