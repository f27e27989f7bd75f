#include "check_table.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zem::selfcheck {
namespace {

const std::vector<std::string> kNames = {
    "tests::blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies",
    "tests::constrained_allocator_obeys_bounds_and_reuses_dead_storage",
    "tests::constrained_allocator_reports_exhaustion",
    "tests::encoder_graph_compiles_deterministically",
    "tests::encoder_reference_is_finite_and_repeatable",
    "tests::live_allocations_do_not_overlap",
    "tests::lowering_assigns_distinct_times_to_tile_role_conflicts",
    "tests::lowering_coalesces_fanout_and_packs_disjoint_groups",
    "tests::lowering_encodes_an_all_tile_matching_in_one_epoch",
    "tests::lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch",
    "tests::lowering_places_dependent_relay_rows_on_one_timeline",
    "tests::lowering_selects_live_staging_as_a_later_phase_source",
    "tests::lowering_uses_point_schedule_for_an_independent_single_destination",
    "tests::randomized_exchange_encoding_preserves_static_invariants",
    "tests::scheduler_is_deterministic_for_varied_transfer_graphs",
};

TEST(CheckTable, HoldsTheFifteenChecksInNameOrder) {
  const std::vector<CheckEntry> table = check_table();
  std::vector<std::string> names;
  for (const CheckEntry& entry : table) {
    names.push_back(entry.name);
    EXPECT_TRUE(static_cast<bool>(entry.function)) << entry.name;
  }
  EXPECT_EQ(names, kNames);
}

TEST(CheckTable, NamesSelectTheirFamilies) {
  struct Case {
    std::string filter;
    std::vector<std::size_t> selected;
  };
  const std::vector<Case> cases = {
      {"lowering", {6, 7, 8, 9, 10, 11, 12}},
      {"encoder", {3, 4}},
  };
  const std::vector<CheckEntry> table = check_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string expected;
    for (std::size_t index : c.selected) expected += kNames[index] + "\n";
    expected += std::to_string(c.selected.size()) + " checks\n";
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string> arguments = {"--list", c.filter};
    EXPECT_EQ(run_checks(table, arguments, out, err), EXIT_ALL_PASSED);
    EXPECT_EQ(out.str(), expected);
  }
}

}  // namespace
}  // namespace zem::selfcheck
