#include "check_table.hpp"

#include "checks_compile.hpp"
#include "checks_end_to_end.hpp"
#include "checks_lowering.hpp"
#include "checks_planners.hpp"
#include "checks_randomized.hpp"
#include "checks_reference.hpp"

namespace zem::selfcheck {

std::vector<CheckEntry> check_table() {
  using namespace checks;
  return {
      {"tests::blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies",
       blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies},
      {"tests::constrained_allocator_obeys_bounds_and_reuses_dead_storage",
       constrained_allocator_obeys_bounds_and_reuses_dead_storage},
      {"tests::constrained_allocator_reports_exhaustion", constrained_allocator_reports_exhaustion},
      {"tests::encoder_graph_compiles_deterministically", encoder_graph_compiles_deterministically},
      {"tests::encoder_reference_is_finite_and_repeatable",
       encoder_reference_is_finite_and_repeatable},
      {"tests::live_allocations_do_not_overlap", live_allocations_do_not_overlap},
      {"tests::lowering_assigns_distinct_times_to_tile_role_conflicts",
       lowering_assigns_distinct_times_to_tile_role_conflicts},
      {"tests::lowering_coalesces_fanout_and_packs_disjoint_groups",
       lowering_coalesces_fanout_and_packs_disjoint_groups},
      {"tests::lowering_encodes_an_all_tile_matching_in_one_epoch",
       lowering_encodes_an_all_tile_matching_in_one_epoch},
      {"tests::lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch",
       lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch},
      {"tests::lowering_places_dependent_relay_rows_on_one_timeline",
       lowering_places_dependent_relay_rows_on_one_timeline},
      {"tests::lowering_selects_live_staging_as_a_later_phase_source",
       lowering_selects_live_staging_as_a_later_phase_source},
      {"tests::lowering_uses_point_schedule_for_an_independent_single_destination",
       lowering_uses_point_schedule_for_an_independent_single_destination},
      {"tests::randomized_exchange_encoding_preserves_static_invariants",
       randomized_exchange_encoding_preserves_static_invariants},
      {"tests::scheduler_is_deterministic_for_varied_transfer_graphs",
       scheduler_is_deterministic_for_varied_transfer_graphs},
  };
}

}  // namespace zem::selfcheck
