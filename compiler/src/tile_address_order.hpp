// The regions already placed on one tile in address order, for the SRAM planner's first-fit
// search: one upward walk through them finds the same lowest free address as rescanning the
// tile's placement-ordered list from its start after every jump, at a cost that grows with the
// tile's regions only once per placement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zem/compiler/schedule.hpp"

namespace zem::compiler {

class TileAddressOrder {
 public:
  // One placed region: its bytes and its lifetime, both ends live.
  struct Region {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::size_t live_from = 0;
    std::size_t live_until = 0;
  };

  TileAddressOrder() = default;
  // The regions of the allocations, whatever their order.
  explicit TileAddressOrder(std::span<const Allocation> placed);

  // Returns the lowest multiple of `alignment` (0 counting as 1) at or above `first`, itself such
  // a multiple, whose `size` bytes meet no placed region that shares a phase with
  // live_from..live_until; nothing when every such address would end beyond 2^32 - 1.
  std::optional<std::uint32_t> lowest_free(std::uint32_t first, std::uint32_t size,
                                           std::size_t live_from, std::size_t live_until,
                                           std::uint32_t alignment) const;

  // Records a placed region.
  void insert(const Region& region);

 private:
  // Ascending by address; regions of equal address in the order they were recorded.
  std::vector<Region> regions_;
};

}  // namespace zem::compiler
