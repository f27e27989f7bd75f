// The directed checks of exchange lowering: how single transfers, fan-outs and an all-tile
// matching are encoded, and how dependent and conflicting groups are placed on one timeline and
// where they take their source addresses from.
#pragma once

namespace zem::selfcheck::checks {

void lowering_uses_point_schedule_for_an_independent_single_destination();
void lowering_coalesces_fanout_and_packs_disjoint_groups();
void lowering_encodes_an_all_tile_matching_in_one_epoch();
void lowering_places_dependent_relay_rows_on_one_timeline();
void lowering_assigns_distinct_times_to_tile_role_conflicts();
void lowering_selects_live_staging_as_a_later_phase_source();

}  // namespace zem::selfcheck::checks
