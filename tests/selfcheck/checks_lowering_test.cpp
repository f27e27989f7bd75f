#include "checks_lowering.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "check.hpp"

namespace zem::selfcheck::checks {
namespace {

TEST(LoweringChecks, AllPass) {
  const std::vector<std::pair<std::string, std::function<void()>>> checks = {
      {"uses point schedule", lowering_uses_point_schedule_for_an_independent_single_destination},
      {"coalesces fan-out", lowering_coalesces_fanout_and_packs_disjoint_groups},
      {"all-tile matching", lowering_encodes_an_all_tile_matching_in_one_epoch},
      {"relay rows", lowering_places_dependent_relay_rows_on_one_timeline},
      {"role conflicts", lowering_assigns_distinct_times_to_tile_role_conflicts},
      {"live staging", lowering_selects_live_staging_as_a_later_phase_source},
  };
  for (const auto& [name, check] : checks) {
    SCOPED_TRACE(name);
    try {
      check();
    } catch (const CheckFailure& failure) {
      ADD_FAILURE() << failure.message;
    }
  }
}

}  // namespace
}  // namespace zem::selfcheck::checks
