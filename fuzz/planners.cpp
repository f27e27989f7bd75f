// Fuzz target: the constrained region allocator and the blocked matrix-product planner. A region
// that find_free_region returns must lie in the window, be aligned and meet no live allocation of
// its tile, and be the lowest (Low) or highest (High) such address; a plan of plan_blocked_gemm
// must have the shape its configuration implies and no two co-live blocks of a tile sharing bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using namespace zem::compiler;
using zem::fuzz::ByteReader;

constexpr std::size_t kMaxAllocations = 24;

// Half-open lifetimes and a saturating end, exactly as the allocator reads its list.
bool conflicts(const Allocation& o, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
               std::size_t live_from, std::size_t live_until) {
  const std::uint64_t other_end =
      std::min<std::uint64_t>(std::uint64_t{o.address} + o.size, 0xFFFFFFFFull);
  return o.tile == tile && live_from < o.live_until && o.live_from < live_until &&
         o.address < std::uint64_t{address} + size && address < other_end;
}

bool fits(std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t address,
          std::uint32_t size, std::size_t live_from, std::size_t live_until) {
  return std::none_of(allocations.begin(), allocations.end(), [&](const Allocation& o) {
    return conflicts(o, tile, address, size, live_from, live_until);
  });
}

void fuzz_find_free_region(ByteReader& in) {
  static constexpr std::uint32_t kAnchors[] = {0x50000, 0x54000,    0x58000,
                                               0,       0x80000000, 0xFFFFFFFF};
  MemoryConstraint constraint;
  constraint.base = in.near(kAnchors, 0x200);
  constraint.limit =
      in.u8() < 200 ? constraint.base + in.below_or(0x1000) : in.near(kAnchors, 0x200);
  const std::uint8_t alignment_selector = in.u8();
  constraint.alignment =
      alignment_selector < 230 ? std::uint32_t{1} << (alignment_selector % 32) : in.u32();
  constraint.placement = in.boolean() ? MemoryPlacement::High : MemoryPlacement::Low;

  const std::uint16_t tile = static_cast<std::uint16_t>(in.u8() % 4);
  const std::uint32_t size = in.u8() < 220 ? 1 + in.below_or(0x400) : in.u32();
  const std::size_t live_from = in.machine_word(6);
  const std::size_t live_until = in.machine_word(8);

  std::vector<Allocation> allocations;
  const std::size_t n = in.u8() % (kMaxAllocations + 1);
  for (std::size_t i = 0; i < n; ++i) {
    Allocation allocation;
    allocation.tile = static_cast<std::uint16_t>(in.u8() % 4);
    allocation.address = in.u8() < 200 ? constraint.base + in.below_or(0x1000) : in.u32();
    allocation.size = in.u8() < 220 ? in.below_or(0x400) : in.u32();
    allocation.live_from = in.machine_word(6);
    allocation.live_until = in.machine_word(8);
    allocation.kind = in.boolean() ? AllocationKind{AllocationKind::Home{}}
                                   : AllocationKind{AllocationKind::ExchangeStaging{in.u8()}};
    allocations.push_back(allocation);
  }
  const std::vector<Allocation> before = allocations;

  const auto result = find_free_region(allocations, tile, size, live_from, live_until, constraint);
  ZEM_FUZZ_REQUIRE(allocations == before);
  const bool valid = size != 0 && live_from < live_until && constraint.alignment != 0 &&
                     (constraint.alignment & (constraint.alignment - 1)) == 0 &&
                     constraint.base < constraint.limit &&
                     size <= constraint.limit - constraint.base;
  if (!valid) {
    ZEM_FUZZ_REQUIRE(!result.has_value());
    ZEM_FUZZ_REQUIRE(result.error() == CompileError::memory("invalid allocation constraint"));
    return;
  }
  if (!result) {
    ZEM_FUZZ_REQUIRE(result.error().is<CompileError::Memory>());
    // When the window is small enough, walk it one candidate at a time: no aligned address may
    // fit, or the search missed it.
    const std::uint64_t candidates =
        (std::uint64_t{constraint.limit} - constraint.base) / constraint.alignment;
    if (candidates <= 0x2000) {
      const std::uint64_t first = (std::uint64_t{constraint.base} + constraint.alignment - 1) /
                                  constraint.alignment * constraint.alignment;
      for (std::uint64_t a = first; a + size <= constraint.limit; a += constraint.alignment) {
        ZEM_FUZZ_REQUIRE(
            !fits(allocations, tile, static_cast<std::uint32_t>(a), size, live_from, live_until));
      }
    }
    return;
  }
  const std::uint32_t address = *result;
  ZEM_FUZZ_REQUIRE(address >= constraint.base);
  ZEM_FUZZ_REQUIRE(std::uint64_t{address} + size <= constraint.limit);
  ZEM_FUZZ_REQUIRE(address % constraint.alignment == 0);
  ZEM_FUZZ_REQUIRE(fits(allocations, tile, address, size, live_from, live_until));
  // The first fitting address from the placement's end: the next aligned candidate towards that
  // end must not fit.
  if (constraint.placement == MemoryPlacement::Low) {
    if (address >= std::uint64_t{constraint.base} + constraint.alignment) {
      const std::uint32_t lower = address - constraint.alignment;
      ZEM_FUZZ_REQUIRE(!fits(allocations, tile, lower, size, live_from, live_until));
    }
  } else {
    const std::uint64_t higher = std::uint64_t{address} + constraint.alignment;
    if (higher + size <= constraint.limit) {
      ZEM_FUZZ_REQUIRE(!fits(allocations, tile, static_cast<std::uint32_t>(higher), size, live_from,
                             live_until));
    }
  }
}

void fuzz_blocked_gemm(ByteReader& in) {
  BlockedGemmConfig config;
  const std::uint8_t selector = in.u8();
  config.dimension = selector < 200 ? static_cast<std::uint16_t>(64 * in.below_or(8)) : in.u16();
  config.block_dimension = in.u8() < 220 ? 64 : in.u16();
  config.tile_count = in.u8() < 200 ? static_cast<std::uint16_t>(in.below_or(80)) : in.u16();
  static constexpr std::uint32_t kAnchors[] = {0xA0000, 0x58000, 0x44000, 0x54000, 0xFFFF0000};
  config.data_base = in.near(kAnchors, 0x10000);
  if (in.u8() < 200) {
    config.data_base &= ~std::uint32_t{31};
  }
  config.data_limit = in.u8() < 200 ? config.data_base + in.below_or(0x50000) : in.u32();

  const std::uint64_t grid = config.block_dimension == 64 ? config.dimension / 64 : 0;
  if (grid * grid > 256 && grid * grid <= config.tile_count) {
    // A valid plan this large takes too long per input; the same code paths run on small grids.
    return;
  }
  const auto plan = plan_blocked_gemm(config);
  if (!plan) {
    ZEM_FUZZ_REQUIRE(!plan.error().is<CompileError::Exchange>());
    return;
  }
  ZEM_FUZZ_REQUIRE(config.block_dimension == 64 && config.dimension != 0 &&
                   config.dimension % 64 == 0);
  const std::size_t block_count = grid * grid;
  ZEM_FUZZ_REQUIRE(block_count <= config.tile_count);
  ZEM_FUZZ_REQUIRE(config.data_base % 32 == 0);
  ZEM_FUZZ_REQUIRE(std::uint64_t{config.data_base} + 65536 <= config.data_limit);
  const Schedule& schedule = plan->schedule;
  ZEM_FUZZ_REQUIRE(schedule.tile_count == config.tile_count);
  ZEM_FUZZ_REQUIRE(schedule.phases.size() == 4 * grid);
  ZEM_FUZZ_REQUIRE(schedule.allocations.size() == 3 * grid * block_count);
  ZEM_FUZZ_REQUIRE(plan->left.size() == block_count && plan->right.size() == block_count &&
                   plan->output.size() == block_count);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* exchange = schedule.phases[p].exchange()) {
      ZEM_FUZZ_REQUIRE(p % 2 == 0);
      ZEM_FUZZ_REQUIRE(exchange->transfers.size() == block_count - grid);
      ZEM_FUZZ_REQUIRE(validate_transfers(exchange->transfers).has_value());
      for (const Transfer& transfer : exchange->transfers) {
        ZEM_FUZZ_REQUIRE(transfer.bytes == 16384);
        ZEM_FUZZ_REQUIRE(transfer.source_tile < block_count &&
                         transfer.destination_tile < block_count);
      }
    } else {
      ZEM_FUZZ_REQUIRE(p % 2 == 1);
      for (const KernelCommand& command : schedule.phases[p].compute()->commands) {
        ZEM_FUZZ_REQUIRE(command.tile < block_count && command.inputs.size() == 2);
      }
    }
  }
  for (const Allocation& allocation : schedule.allocations) {
    ZEM_FUZZ_REQUIRE(allocation.tile < block_count && allocation.size == 16384);
    if (allocation.kind.is_home()) {
      ZEM_FUZZ_REQUIRE(allocation.address >= config.data_base &&
                       std::uint64_t{allocation.address} + allocation.size <= config.data_limit);
    } else {
      ZEM_FUZZ_REQUIRE(allocation.address == 0x54000);
    }
  }
  zem::fuzz::check_no_shared_bytes(schedule.allocations);
  const auto again = plan_blocked_gemm(config);
  ZEM_FUZZ_REQUIRE(again.has_value() && again->schedule == schedule);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  if (in.boolean()) {
    fuzz_find_free_region(in);
  } else {
    fuzz_blocked_gemm(in);
  }
  return 0;
}
