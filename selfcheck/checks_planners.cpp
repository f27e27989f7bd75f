#include "checks_planners.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "check.hpp"
#include "zem/compiler.hpp"
#include "zem/exchange.hpp"

namespace zem::selfcheck::checks {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::MemoryConstraint;
using compiler::MemoryPlacement;
using compiler::TensorId;

void blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies() {
  const compiler::BlockedGemmPlan plan = unwrap(compiler::plan_blocked_gemm({
      .dimension = 128,
      .block_dimension = 64,
      .tile_count = 1472,
      .data_base = 0xA0000,
      .data_limit = 0xE8000,
  }));
  check_eq(plan.left.size(), plan.right.size());
  check_eq(plan.right.size(), plan.output.size());
  std::set<std::uint16_t> output_tiles;
  for (const compiler::BlockPlacement& block : plan.output) {
    output_tiles.insert(block.tile);
  }
  check_eq(output_tiles.size(), plan.output.size());

  const std::vector<compiler::Phase>& phases = plan.schedule.phases;
  bool rounds_alternate = true;
  for (std::size_t first = 0; first + 4 <= phases.size(); first += 4) {
    rounds_alternate = rounds_alternate && phases[first].exchange() != nullptr &&
                       phases[first + 1].compute() != nullptr &&
                       phases[first + 2].exchange() != nullptr &&
                       phases[first + 3].compute() != nullptr;
  }
  check(rounds_alternate,
        "plan.schedule.phases.chunks_exact(4).all(|round|\n"
        "        {\n"
        "            matches!(round[0], Phase::Exchange { .. }) &&\n"
        "                        matches!(round[1], Phase::Compute { .. }) &&\n"
        "                    matches!(round[2], Phase::Exchange { .. }) &&\n"
        "                matches!(round[3], Phase::Compute { .. })\n"
        "        })");

  const std::uint32_t max_transfer_bytes = exchange::MAX_TRANSFER_WORDS * 4;
  const bool phases_well_formed = std::ranges::all_of(phases, [&](const compiler::Phase& phase) {
    if (const auto* exchange_phase = phase.exchange()) {
      return std::ranges::all_of(exchange_phase->transfers, [&](const compiler::Transfer& t) {
        return t.bytes <= max_transfer_bytes;
      });
    }
    return std::ranges::all_of(phase.compute()->commands, [&](const compiler::KernelCommand& c) {
      return c.inputs.size() == 2 && output_tiles.contains(c.tile);
    });
  });
  check(phases_well_formed,
        "plan.schedule.phases.iter().all(|phase|\n"
        "        {\n"
        "            match phase {\n"
        "                Phase::Exchange { transfers } =>\n"
        "                    transfers.iter().all(|transfer|\n"
        "                            transfer.bytes <= zem_exchange::MAX_TRANSFER_WORDS * 4),\n"
        "                Phase::Compute { commands, .. } =>\n"
        "                    commands.iter().all(|command|\n"
        "                            {\n"
        "                                command.inputs.len() == 2 &&\n"
        "                                    plan.output.iter().any(|block| block.tile == "
        "command.tile)\n"
        "                            }),\n"
        "            }\n"
        "        })");
}

void constrained_allocator_obeys_bounds_and_reuses_dead_storage() {
  const MemoryConstraint constraint{
      .base = 0x50000, .limit = 0x54000, .alignment = 32, .placement = MemoryPlacement::High};
  const std::uint32_t first = unwrap(compiler::find_free_region({}, 0, 256, 0, 1, constraint));
  const std::vector<Allocation> allocations{Allocation{
      .tensor = TensorId{0},
      .tile = 0,
      .address = first,
      .size = 256,
      .live_from = 0,
      .live_until = 1,
      .kind = AllocationKind::Home{},
  }};
  const std::uint32_t concurrent =
      unwrap(compiler::find_free_region(allocations, 0, 256, 0, 1, constraint));
  const std::uint32_t reused =
      unwrap(compiler::find_free_region(allocations, 0, 256, 1, 2, constraint));
  const std::uint32_t other_tile =
      unwrap(compiler::find_free_region(allocations, 1, 256, 0, 1, constraint));

  for (const std::uint32_t address : {first, concurrent, reused, other_tile}) {
    check_eq(address % constraint.alignment, std::uint32_t{0});
    check(address >= constraint.base, "address >= constraint.base");
    // Widened so that a wrong address near the top of the space cannot wrap into a pass.
    check(std::uint64_t{address} + 256 <= constraint.limit, "address + 256 <= constraint.limit");
  }
  check(std::uint64_t{concurrent} + 256 <= first || std::uint64_t{first} + 256 <= concurrent,
        "concurrent + 256 <= first || first + 256 <= concurrent");
  check_eq(reused, first);
  check_eq(other_tile, first);
}

void constrained_allocator_reports_exhaustion() {
  const MemoryConstraint constraint{
      .base = 0x50000, .limit = 0x50040, .alignment = 32, .placement = MemoryPlacement::Low};
  const std::vector<Allocation> allocations{Allocation{
      .tensor = TensorId{0},
      .tile = 7,
      .address = constraint.base,
      .size = constraint.limit - constraint.base,
      .live_from = 3,
      .live_until = 5,
      .kind = AllocationKind::ExchangeStaging{3},
  }};
  check(!compiler::find_free_region(allocations, 7, 32, 4, 6, constraint).has_value(),
        "find_free_region(&allocations, 7, 32, 4, 6, constraint).is_err()");
}

}  // namespace zem::selfcheck::checks
