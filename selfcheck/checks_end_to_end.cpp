#include "checks_end_to_end.hpp"

#include <algorithm>
#include <cstddef>

#include "check.hpp"
#include "zem/compiler.hpp"
#include "zem/compiler/encoder.hpp"
#include "zem/exchange.hpp"

namespace zem::selfcheck::checks {

void encoder_graph_compiles_deterministically() {
  const compiler::Graph graph =
      unwrap(compiler::encoder_graph(compiler::EncoderConfig::default_config()));
  const compiler::Schedule first =
      unwrap(compiler::compile(graph, compiler::CompilerOptions::default_options()));
  const compiler::Schedule second =
      unwrap(compiler::compile(graph, compiler::CompilerOptions::default_options()));
  check_eq(first, second);
  check_eq(graph.ops.size(), std::size_t{15});
  check(first.phases.size() >= graph.ops.size(), "first.phases.len() >= graph.ops.len()");
  check(std::all_of(first.peak_sram.begin(), first.peak_sram.end(),
                    [](const auto& entry) { return entry.second < 0x8E000; }),
        "first.peak_sram.values().all(|peak| *peak < 0x8e000)");
  check(std::any_of(first.allocations.begin(), first.allocations.end(),
                    [](const compiler::Allocation& allocation) {
                      return allocation.kind.staging() != nullptr;
                    }),
        "first.allocations.iter().any(|allocation|\n"
        "        matches!(allocation.kind, AllocationKind::ExchangeStaging { .. }))");

  const auto lowered = unwrap(first.lower_exchanges(exchange::Topology::kavo()));
  check(!lowered.empty(), "!lowered.is_empty()");
  check(std::all_of(
            lowered.begin(), lowered.end(),
            [](const compiler::LoweredExchangePhase& phase) { return phase.cost.launches > 0; }),
        "lowered.iter().all(|phase| phase.cost.launches > 0)");

  const auto programs = unwrap(first.lower_tile_programs(exchange::Topology::kavo()));
  check_eq(programs.size(), static_cast<std::size_t>(first.tile_count));
  check(std::all_of(
            programs.begin(), programs.end(),
            [](const compiler::LoweredTileProgram& program) { return !program.steps.empty(); }),
        "programs.iter().all(|program| !program.steps.is_empty())");
}

}  // namespace zem::selfcheck::checks
