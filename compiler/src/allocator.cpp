#include "zem/compiler/allocator.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "zem/compiler/sram.hpp"

namespace zem::compiler {

namespace {

constexpr std::int64_t kAddressSpaceEnd = std::numeric_limits<std::uint32_t>::max();

// The candidate starts that one live allocation rules out, as an inclusive range that may reach
// below 0: a candidate `a` meets the allocation exactly when lowest <= a <= highest.
struct Blocked {
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
};

// Every allocation of the tile that shares a phase with the request, turned into the candidate
// starts it blocks. An existing region's end saturates at the top of the 32-bit space, as the
// conflict test reads it.
std::vector<Blocked> blocked_starts(std::span<const Allocation> allocations, std::uint16_t tile,
                                    std::uint32_t size, std::size_t live_from,
                                    std::size_t live_until) {
  std::vector<Blocked> blocked;
  for (const Allocation& other : allocations) {
    if (other.tile != tile || live_from >= other.live_until || other.live_from >= live_until) {
      continue;
    }
    const std::int64_t start = other.address;
    const std::int64_t end = std::min<std::int64_t>(start + other.size, kAddressSpaceEnd);
    // The request [a, a + size) meets [start, end) when start < a + size and a < end.
    Blocked range{start - static_cast<std::int64_t>(size) + 1, end - 1};
    if (range.lowest <= range.highest) {
      blocked.push_back(range);
    }
  }
  return blocked;
}

CompileError no_region(std::uint32_t size, std::uint16_t tile, const MemoryConstraint& c) {
  return CompileError::memory(
      fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}", size, tile, c.base, c.limit));
}

CompileError address_overflow() { return CompileError::memory("allocation address overflow"); }

// Walks the aligned candidates upward. A candidate that meets allocations jumps to the first
// aligned address at or above the highest end among them, which is where a one-step walk would
// first get free of all of them; every step on the way is accounted for, so the walk ends with
// the same error a one-step walk would meet.
std::expected<std::uint32_t, CompileError> search_low(std::vector<Blocked> blocked,
                                                      std::uint32_t size, const MemoryConstraint& c,
                                                      std::uint16_t tile) {
  const std::optional<std::uint32_t> first = checked_align_u32(c.base, c.alignment);
  if (!first) {
    return std::unexpected(address_overflow());
  }
  std::ranges::sort(blocked, {}, &Blocked::lowest);
  const std::int64_t alignment = c.alignment;
  const std::int64_t last = static_cast<std::int64_t>(c.limit) - size;
  std::int64_t address = *first;
  if (address > last) {
    return std::unexpected(no_region(size, tile, c));
  }
  std::size_t next = 0;
  std::int64_t highest = std::numeric_limits<std::int64_t>::min();
  while (true) {
    while (next < blocked.size() && blocked[next].lowest <= address) {
      highest = std::max(highest, blocked[next].highest);
      ++next;
    }
    if (highest < address) {
      return static_cast<std::uint32_t>(address);
    }
    const std::int64_t free_from = highest + 1;
    const std::int64_t target =
        address + (free_from - address + alignment - 1) / alignment * alignment;
    if (target > last) {
      // The one-step walk stops at the first step beyond the last start; that step either passes
      // the 32-bit space or simply leaves the window.
      const std::int64_t beyond = address + ((last - address) / alignment + 1) * alignment;
      if (beyond > kAddressSpaceEnd) {
        return std::unexpected(address_overflow());
      }
      return std::unexpected(no_region(size, tile, c));
    }
    address = target;
  }
}

// Walks the aligned candidates downward, jumping below every allocation met to the highest
// aligned start whose region ends at or below it. Stepping below 0 or below the base ends the
// search without a result.
std::expected<std::uint32_t, CompileError> search_high(std::vector<Blocked> blocked,
                                                       std::uint32_t size,
                                                       const MemoryConstraint& c,
                                                       std::uint16_t tile) {
  std::ranges::sort(blocked, std::ranges::greater{}, &Blocked::highest);
  const std::int64_t alignment = c.alignment;
  const std::int64_t base = c.base;
  std::int64_t address = (c.limit - size) & ~(c.alignment - 1);
  std::size_t next = 0;
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  while (address >= base) {
    while (next < blocked.size() && blocked[next].highest >= address) {
      lowest = std::min(lowest, blocked[next].lowest);
      ++next;
    }
    if (lowest > address) {
      return static_cast<std::uint32_t>(address);
    }
    const std::int64_t free_below = lowest - 1;
    if (free_below < 0) {
      break;
    }
    address = free_below / alignment * alignment;
  }
  return std::unexpected(no_region(size, tile, c));
}

}  // namespace

std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                            std::uint16_t tile, std::uint32_t size,
                                                            std::size_t live_from,
                                                            std::size_t live_until,
                                                            MemoryConstraint constraint) {
  if (size == 0 || live_from >= live_until || !std::has_single_bit(constraint.alignment) ||
      constraint.base >= constraint.limit || size > constraint.limit - constraint.base) {
    return std::unexpected(CompileError::memory("invalid allocation constraint"));
  }
  std::vector<Blocked> blocked = blocked_starts(allocations, tile, size, live_from, live_until);
  if (constraint.placement == MemoryPlacement::High) {
    return search_high(std::move(blocked), size, constraint, tile);
  }
  return search_low(std::move(blocked), size, constraint, tile);
}

std::ostream& operator<<(std::ostream& os, MemoryPlacement value) {
  return os << fmt::format("{}", value);
}

}  // namespace zem::compiler

fmt::format_context::iterator fmt::formatter<zem::compiler::MemoryPlacement>::format(
    zem::compiler::MemoryPlacement value, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "{}",
                        value == zem::compiler::MemoryPlacement::High ? "High" : "Low");
}
