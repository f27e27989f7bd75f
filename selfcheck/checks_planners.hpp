// The checks of the two planners that work without a graph: the constrained region allocator in
// small hand-made windows, and the structure of one blocked matrix-product plan.
#pragma once

namespace zem::selfcheck::checks {

void blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies();
void constrained_allocator_obeys_bounds_and_reuses_dead_storage();
void constrained_allocator_reports_exhaustion();

}  // namespace zem::selfcheck::checks
