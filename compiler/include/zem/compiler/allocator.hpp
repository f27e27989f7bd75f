// The constrained region allocator: finds a free, aligned SRAM region for one tile and one
// half-open phase lifetime inside a caller-given window, against an allocation list of the
// caller's own (such as a schedule's). It stands beside compile and only reads.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>

#include "zem/compiler/error.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::compiler {

// Which end of the window the search starts from.
enum class MemoryPlacement : std::uint8_t {
  Low,   // the lowest fitting aligned address
  High,  // the highest fitting aligned address
};

// The window and the rules of one request.
struct MemoryConstraint {
  std::uint32_t base = 0;       // first byte of the window
  std::uint32_t limit = 0;      // end of the window (exclusive)
  std::uint32_t alignment = 1;  // a power of two; the result is a multiple of it
  MemoryPlacement placement = MemoryPlacement::Low;
};

// Returns the first aligned address, from the constraint's end of the window, where `size` bytes
// live over phases live_from..live_until (half-open) meet no live allocation of `tile`; fails with
// CompileError::Memory on an invalid constraint, a Low search that would pass the 32-bit space, or
// when no candidate fits.
[[nodiscard]] std::expected<std::uint32_t, CompileError> find_free_region(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
    std::size_t live_from, std::size_t live_until, MemoryConstraint constraint);

std::ostream& operator<<(std::ostream& os, MemoryPlacement value);

}  // namespace zem::compiler

template <>
struct fmt::formatter<zem::compiler::MemoryPlacement> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(zem::compiler::MemoryPlacement value,
                                       fmt::format_context& ctx) const;
};
