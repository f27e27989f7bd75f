#include "exchange_grouping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "zem/compiler/lowering.hpp"

namespace zem::compiler {
namespace {

Transfer transfer(std::size_t tensor, std::uint32_t bytes, std::uint16_t source,
                  std::uint16_t destination) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

Allocation home(std::size_t tensor, std::uint16_t tile) {
  return Allocation{TensorId{tensor}, tile, 0x62000, 64, 0, 1, AllocationKind::Home{}};
}

Allocation staging(std::size_t tensor, std::uint16_t tile, std::size_t phase, std::size_t live_from,
                   std::size_t live_until) {
  return Allocation{TensorId{tensor},
                    tile,
                    0x52000,
                    64,
                    live_from,
                    live_until,
                    AllocationKind::ExchangeStaging{phase}};
}

// The colouring written out literally: every pass recomputes every candidate's key
// from the pairwise conflict test, and a later candidate with an equal key replaces the best.
std::vector<std::size_t> literal_colouring(const std::vector<PendingGroup>& groups) {
  const std::size_t n = groups.size();
  std::vector<std::set<std::size_t>> adjacency(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations,
                                             groups[j].source, groups[j].destinations)) {
        adjacency[i].insert(j);
      }
    }
  }
  std::vector<std::optional<std::size_t>> colours(n);
  for (std::size_t pass = 0; pass < n; ++pass) {
    std::optional<std::size_t> best;
    std::tuple<std::size_t, std::size_t, int, long long> best_key{};
    for (std::size_t i = 0; i < n; ++i) {
      if (colours[i]) continue;
      std::set<std::size_t> seen;
      for (std::size_t j : adjacency[i]) {
        if (colours[j]) seen.insert(*colours[j]);
      }
      const auto key = std::make_tuple(seen.size(), adjacency[i].size(), -int{groups[i].source},
                                       -static_cast<long long>(groups[i].tensor.value));
      if (!best || key >= best_key) {
        best = i;
        best_key = key;
      }
    }
    std::set<std::size_t> taken;
    for (std::size_t j : adjacency[*best]) {
      if (colours[j]) taken.insert(*colours[j]);
    }
    std::size_t colour = 0;
    while (taken.contains(colour)) ++colour;
    colours[*best] = colour;
  }
  std::vector<std::size_t> result;
  for (const auto& colour : colours) result.push_back(*colour);
  return result;
}

std::vector<PendingGroup> groups_of(const std::vector<Transfer>& transfers) {
  return group_transfers(transfers);
}

TEST(GroupTransfers, CoalescesBySourceTensorAndBytes) {
  const auto groups = groups_of({transfer(0, 64, 0, 2), transfer(1, 128, 3, 4),
                                 transfer(0, 64, 0, 1), transfer(0, 32, 0, 5)});
  const std::vector<PendingGroup> expected = {
      {0, TensorId{0}, 64, {1, 2}},
      {3, TensorId{1}, 128, {4}},
      {0, TensorId{0}, 32, {5}},
  };
  EXPECT_EQ(groups, expected);
  EXPECT_TRUE(groups_of({}).empty());
}

TEST(ExchangeGroupsConflict, ComparesOnlyRoles) {
  struct Case {
    const char* label;
    std::uint16_t left_source;
    std::vector<std::uint16_t> left;
    std::uint16_t right_source;
    std::vector<std::uint16_t> right;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"same source", 0, {1}, 0, {2}, true},
      {"left receives on right source", 0, {1, 5}, 5, {2}, true},
      {"right receives on left source", 0, {1}, 5, {0}, true},
      {"shared destination", 0, {1, 7}, 3, {7}, true},
      {"disjoint", 0, {1, 2}, 3, {4}, false},
      {"relay pair", 3, {1}, 1, {3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(exchange_groups_conflict(c.left_source, c.left, c.right_source, c.right), c.conflict);
    EXPECT_EQ(exchange_groups_conflict(c.right_source, c.right, c.left_source, c.left), c.conflict);
  }
}

// Random phases over few tiles and tensors, so that conflicts are dense and groups of one source
// and tensor that differ in byte count (the only full ties of the key) occur.
std::vector<PendingGroup> random_groups(std::mt19937& rng) {
  const std::uint16_t tiles = std::uniform_int_distribution<std::uint16_t>(2, 40)(rng);
  const std::size_t transfers = std::uniform_int_distribution<std::size_t>(0, 60)(rng);
  std::vector<Transfer> list;
  std::uniform_int_distribution<std::uint16_t> tile(0, tiles - 1);
  for (std::size_t i = 0; i < transfers; ++i) {
    const std::uint16_t source = tile(rng);
    std::uint16_t destination = tile(rng);
    if (destination == source) destination = (destination + 1) % tiles;
    list.push_back(transfer(std::uniform_int_distribution<std::size_t>(0, 3)(rng),
                            4 * std::uniform_int_distribution<std::uint32_t>(1, 2)(rng), source,
                            destination));
  }
  return group_transfers(list);
}

TEST(Colouring, MatchesThePairwiseQuadraticColouringOnRandomPhases) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::vector<PendingGroup> groups = random_groups(rng);
    const ConflictGraph adjacency = build_conflict_graph(groups);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      std::vector<std::size_t> pairwise;
      for (std::size_t j = 0; j < groups.size(); ++j) {
        if (i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations,
                                               groups[j].source, groups[j].destinations)) {
          pairwise.push_back(j);
        }
      }
      ASSERT_EQ(adjacency[i], pairwise) << "group " << i;
    }
    ASSERT_EQ(colour_groups(groups, adjacency), literal_colouring(groups));
  }
}

std::vector<std::size_t> colours_of(const std::vector<Transfer>& transfers) {
  const auto groups = group_transfers(transfers);
  return colour_groups(groups, build_conflict_graph(groups));
}

TEST(Colouring, KnownPatterns) {
  std::vector<Transfer> ring;
  for (std::uint16_t t = 0; t < 16; ++t) {
    ring.push_back(transfer(t, 4, t, static_cast<std::uint16_t>((t + 1) % 16)));
  }
  std::vector<std::size_t> alternating;
  for (std::size_t t = 0; t < 16; ++t) alternating.push_back(t % 2);
  EXPECT_EQ(colours_of(ring), alternating);

  std::vector<Transfer> all_to_all;
  for (std::uint16_t s = 0; s < 8; ++s) {
    for (std::uint16_t d = 0; d < 8; ++d) {
      if (d != s) all_to_all.push_back(transfer(s, 4, s, d));
    }
  }
  EXPECT_EQ(colours_of(all_to_all), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));

  // Equal saturation and degree: the smaller source is coloured first.
  EXPECT_EQ(colours_of({transfer(0, 256, 3, 1), transfer(0, 256, 1, 3)}),
            (std::vector<std::size_t>{1, 0}));
  // The group 1 to 2 conflicts with both others and goes first.
  EXPECT_EQ(colours_of({transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)}),
            (std::vector<std::size_t>{1, 1, 0}));
  // Same source and tensor, different sizes: a full tie, the later group wins.
  EXPECT_EQ(colours_of({transfer(0, 64, 0, 1), transfer(0, 32, 0, 2)}),
            (std::vector<std::size_t>{1, 0}));

  std::vector<Transfer> matching;
  for (std::uint16_t pair = 0; pair < 736; ++pair) {
    matching.push_back(transfer(pair, 4, static_cast<std::uint16_t>(2 * pair),
                                static_cast<std::uint16_t>(2 * pair + 1)));
  }
  EXPECT_EQ(colour_classes(colours_of(matching)).size(), 1u);
}

TEST(HeldBeforePhase, HomeAlwaysAndEarlierBuffersOnlyWhileLive) {
  struct Case {
    const char* label;
    Allocation allocation;
    bool held;
  };
  const std::vector<Case> cases = {
      {"home of any lifetime", Allocation{TensorId{0}, 1, 0x62000, 4, 7, 8, AllocationKind::Home{}},
       true},
      {"earlier buffer live at the phase", staging(0, 1, 0, 0, 3), true},
      {"earlier buffer ending at the phase", staging(0, 1, 0, 0, 2), false},
      {"earlier buffer not yet live", staging(0, 1, 0, 3, 4), false},
      {"buffer of the phase itself", staging(0, 1, 2, 0, 3), false},
      {"buffer of a later phase", staging(0, 1, 3, 0, 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<Allocation> allocations = {c.allocation};
    const AllocationIndex index(allocations);
    EXPECT_EQ(held_before_phase(index, TensorRegion{TensorId{0}, 1}, 2), c.held);
    EXPECT_FALSE(held_before_phase(index, TensorRegion{TensorId{1}, 1}, 2));
    EXPECT_FALSE(held_before_phase(index, TensorRegion{TensorId{0}, 2}, 2));
  }
}

std::expected<ExchangePhasePlan, CompileError> plan(const std::vector<Transfer>& transfers,
                                                    const std::vector<Allocation>& allocations,
                                                    std::size_t phase = 0) {
  const AllocationIndex index(allocations);
  return plan_exchange_phase(transfers, phase, index);
}

TEST(PlanExchangePhase, RelayRunsTheDeliveringClassFirst) {
  const auto relay = plan({transfer(0, 256, 3, 1), transfer(0, 256, 1, 3)},
                          {home(0, 3), staging(0, 1, 0, 0, 1), staging(0, 3, 0, 0, 1)});
  ASSERT_TRUE(relay.has_value()) << relay.error();
  // Group 1 (from tile 1) has colour 0 but waits for tile 1 to receive.
  EXPECT_EQ(relay->slots, (std::vector<std::vector<std::size_t>>{{0}, {1}}));
}

TEST(PlanExchangePhase, ReadyClassesRunInColourOrder) {
  const auto conflicts = plan({transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)},
                              {home(0, 0), home(1, 2), home(2, 1)});
  ASSERT_TRUE(conflicts.has_value()) << conflicts.error();
  EXPECT_EQ(conflicts->slots, (std::vector<std::vector<std::size_t>>{{2}, {0, 1}}));

  const auto empty = plan({}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->groups.empty());
  EXPECT_TRUE(empty->slots.empty());
}

TEST(PlanExchangePhase, Errors) {
  const CompileError cycle = CompileError::graph("exchange staging dependencies contain a cycle");
  struct Case {
    const char* label;
    std::vector<Transfer> transfers;
    std::vector<Allocation> allocations;
    CompileError expected;
  };
  const std::vector<Case> cases = {
      {"relay without any holder",
       {transfer(0, 256, 3, 1), transfer(0, 256, 1, 3)},
       {staging(0, 1, 0, 0, 1), staging(0, 3, 0, 0, 1)},
       cycle},
      {"source holds its tensor nowhere", {transfer(0, 4, 0, 1)}, {staging(0, 1, 0, 0, 1)}, cycle},
      // Colours ignore dependencies: a forwarding chain 0 -> 1 -> 2 -> 3 alternates two classes,
      // each waiting for a tile that the other delivers.
      {"forwarding chain",
       {transfer(0, 4, 2, 3), transfer(0, 4, 1, 2), transfer(0, 4, 0, 1)},
       {home(0, 0)},
       cycle},
      {"earlier buffer ended", {transfer(0, 4, 1, 2)}, {staging(0, 1, 0, 0, 1)}, cycle},
      {"self send",
       {transfer(0, 4, 1, 1)},
       {home(0, 1)},
       CompileError::graph("invalid exchange transfer")},
      {"two sends into one region",
       {transfer(0, 4, 0, 2), transfer(0, 8, 1, 2)},
       {home(0, 0), home(0, 1)},
       CompileError::graph("multiple sends target one tensor region in an epoch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = plan(c.transfers, c.allocations, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

// The slot order written out literally: a set of held regions, and in every step the first
// remaining class (in colour order) whose sources all hold their tensors; nullopt for a cycle.
std::optional<std::vector<std::vector<std::size_t>>> literal_slots(
    const std::vector<PendingGroup>& groups, std::vector<std::vector<std::size_t>> classes,
    const std::vector<Allocation>& allocations, std::size_t phase) {
  std::set<std::pair<std::size_t, std::uint16_t>> available;
  for (const Allocation& a : allocations) {
    const auto* buffer = a.kind.staging();
    if (buffer == nullptr ||
        (buffer->phase < phase && a.live_from <= phase && phase < a.live_until)) {
      available.emplace(a.tensor.value, a.tile);
    }
  }
  std::vector<std::vector<std::size_t>> slots;
  while (!classes.empty()) {
    auto ready = std::find_if(classes.begin(), classes.end(), [&](const auto& members) {
      return std::all_of(members.begin(), members.end(), [&](std::size_t g) {
        return available.contains({groups[g].tensor.value, groups[g].source});
      });
    });
    if (ready == classes.end()) return std::nullopt;
    for (std::size_t g : *ready) {
      for (std::uint16_t d : groups[g].destinations) available.emplace(groups[g].tensor.value, d);
    }
    slots.push_back(*ready);
    classes.erase(ready);
  }
  return slots;
}

TEST(OrderSlots, MatchesTheLiteralOrderOnRandomPhases) {
  std::mt19937 rng(20240612);
  std::size_t cycles = 0;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const std::uint16_t tiles = std::uniform_int_distribution<std::uint16_t>(2, 8)(rng);
    std::uniform_int_distribution<std::uint16_t> tile(0, tiles - 1);
    std::uniform_int_distribution<std::size_t> small(0, 3);
    std::vector<Transfer> transfers;
    std::set<std::pair<std::uint16_t, std::size_t>> targets;
    for (std::size_t i = std::uniform_int_distribution<std::size_t>(0, 10)(rng); i > 0; --i) {
      const Transfer t = transfer(small(rng), 4, tile(rng), tile(rng));
      if (t.source_tile != t.destination_tile &&
          targets.emplace(t.destination_tile, t.tensor.value).second) {
        transfers.push_back(t);
      }
    }
    const std::size_t phase = small(rng);
    std::vector<Allocation> allocations;
    for (std::size_t i = std::uniform_int_distribution<std::size_t>(0, 8)(rng); i > 0; --i) {
      Allocation a = staging(small(rng), tile(rng), small(rng), small(rng), small(rng));
      if (small(rng) == 0) a.kind = AllocationKind::Home{};
      allocations.push_back(a);
    }

    const auto groups = group_transfers(transfers);
    const auto classes = colour_classes(colour_groups(groups, build_conflict_graph(groups)));
    const AllocationIndex index(allocations);
    const auto ordered = order_slots(groups, classes, index, phase);
    const auto expected = literal_slots(groups, classes, allocations, phase);
    if (!expected) {
      ++cycles;
      ASSERT_FALSE(ordered.has_value());
      EXPECT_EQ(ordered.error(),
                CompileError::graph("exchange staging dependencies contain a cycle"));
    } else {
      ASSERT_TRUE(ordered.has_value()) << ordered.error();
      EXPECT_EQ(*ordered, *expected);
    }
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(cycles, 300u);
  EXPECT_LT(cycles, 2700u);
}

}  // namespace
}  // namespace zem::compiler
