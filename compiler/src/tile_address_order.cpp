#include "tile_address_order.hpp"

#include <algorithm>
#include <limits>

#include "zem/compiler/sram.hpp"

namespace zem::compiler {

namespace {

bool address_less(const TileAddressOrder::Region& left, const TileAddressOrder::Region& right) {
  return left.address < right.address;
}

}  // namespace

TileAddressOrder::TileAddressOrder(std::span<const Allocation> placed) {
  regions_.reserve(placed.size());
  for (const Allocation& allocation : placed) {
    regions_.push_back(
        Region{allocation.address, allocation.size, allocation.live_from, allocation.live_until});
  }
  std::stable_sort(regions_.begin(), regions_.end(), address_less);
}

std::optional<std::uint32_t> TileAddressOrder::lowest_free(std::uint32_t first, std::uint32_t size,
                                                           std::size_t live_from,
                                                           std::size_t live_until,
                                                           std::uint32_t alignment) const {
  // Every aligned address the walk passes over meets a live region: a candidate that meets a
  // region moves to the region's end rounded up, and every aligned address below that end still
  // reaches into the region. A region that starts at or beyond the candidate's end ends the walk,
  // as every later one does too. Candidates are kept in 64 bits, so an address past the 32-bit
  // range simply stays too high until the end.
  const std::uint64_t step = std::max<std::uint32_t>(alignment, 1);
  const bool power_of_two = (step & (step - 1)) == 0;
  std::uint64_t candidate = first;
  std::uint64_t end = candidate + size;
  for (const Region& region : regions_) {
    if (region.address >= end) {
      break;
    }
    const std::uint64_t region_end = std::uint64_t{region.address} + region.size;
    if (candidate < region_end &&
        lifetimes_overlap(live_from, live_until, region.live_from, region.live_until)) {
      candidate = power_of_two ? (region_end + step - 1) & ~(step - 1)
                               : (region_end + step - 1) / step * step;
      end = candidate + size;
    }
  }
  if (end > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(candidate);
}

void TileAddressOrder::insert(const Region& region) {
  regions_.insert(std::upper_bound(regions_.begin(), regions_.end(), region, address_less), region);
}

}  // namespace zem::compiler
