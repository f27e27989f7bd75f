#include "exchange_grouping.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>

#include "compiler_internal.hpp"
#include "zem/compiler/compile.hpp"
#include "zem/compiler/lowering.hpp"

namespace zem::compiler {

namespace {

struct GroupKey {
  std::uint16_t source;
  TensorId tensor;
  std::uint32_t bytes;
  bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    return mix_hash(mix_hash(std::hash<std::size_t>{}(key.tensor.value), key.source), key.bytes);
  }
};

// The colouring's ranking of one uncoloured group; the set's first element is the next choice.
struct Candidate {
  std::size_t saturation;
  std::size_t degree;
  std::uint16_t source;
  std::size_t tensor;
  std::size_t index;

  // Ranks higher first: more saturation, more degree, smaller source, smaller tensor, and on a
  // full tie the higher index (the last of equal candidates wins).
  bool operator<(const Candidate& other) const {
    return std::make_tuple(other.saturation, other.degree, source, tensor, other.index) <
           std::make_tuple(saturation, degree, other.source, other.tensor, index);
  }
};

}  // namespace

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  std::vector<PendingGroup> groups;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> by_key;
  for (const Transfer& transfer : transfers) {
    GroupKey key{transfer.source_tile, transfer.tensor, transfer.bytes};
    auto [found, inserted] = by_key.try_emplace(key, groups.size());
    if (inserted) {
      groups.push_back(PendingGroup{
          transfer.source_tile, transfer.tensor, transfer.bytes, {transfer.destination_tile}});
    } else {
      groups[found->second].destinations.push_back(transfer.destination_tile);
    }
  }
  for (PendingGroup& group : groups) {
    std::sort(group.destinations.begin(), group.destinations.end());
    group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                             group.destinations.end());
  }
  return groups;
}

ConflictGraph build_conflict_graph(std::span<const PendingGroup> groups) {
  // Two groups conflict exactly when some tile has a role in both with at least one of them
  // being a send, or when both receive on one tile; so every conflict is found by looking up the
  // groups that use the tiles of a group.
  std::unordered_map<std::uint16_t, std::vector<std::size_t>> senders;
  std::unordered_map<std::uint16_t, std::vector<std::size_t>> receivers;
  for (std::size_t index = 0; index < groups.size(); ++index) {
    senders[groups[index].source].push_back(index);
    for (std::uint16_t destination : groups[index].destinations) {
      receivers[destination].push_back(index);
    }
  }
  auto roles = [](const auto& by_tile, std::uint16_t tile) -> std::span<const std::size_t> {
    auto found = by_tile.find(tile);
    return found == by_tile.end() ? std::span<const std::size_t>{} : found->second;
  };

  ConflictGraph adjacency(groups.size());
  // The last group whose list a neighbour joined, so that each neighbour is listed once.
  std::vector<std::size_t> listed_for(groups.size(), groups.size());
  for (std::size_t index = 0; index < groups.size(); ++index) {
    std::vector<std::size_t>& neighbours = adjacency[index];
    listed_for[index] = index;
    auto add = [&](std::span<const std::size_t> others) {
      for (std::size_t other : others) {
        if (listed_for[other] != index) {
          listed_for[other] = index;
          neighbours.push_back(other);
        }
      }
    };
    const PendingGroup& group = groups[index];
    add(roles(senders, group.source));
    add(roles(receivers, group.source));
    for (std::uint16_t destination : group.destinations) {
      add(roles(senders, destination));
      add(roles(receivers, destination));
    }
    std::sort(neighbours.begin(), neighbours.end());
  }
  return adjacency;
}

std::vector<std::size_t> colour_groups(std::span<const PendingGroup> groups,
                                       const ConflictGraph& adjacency) {
  const std::size_t count = groups.size();
  constexpr std::size_t uncoloured = static_cast<std::size_t>(-1);
  std::vector<std::size_t> colours(count, uncoloured);
  // Per group, which colours its coloured neighbours hold, and how many distinct ones.
  std::vector<std::vector<bool>> neighbour_colours(count);
  std::vector<std::size_t> saturation(count, 0);

  auto candidate = [&](std::size_t index) {
    return Candidate{saturation[index], adjacency[index].size(), groups[index].source,
                     groups[index].tensor.value, index};
  };
  std::set<Candidate> ranking;
  for (std::size_t index = 0; index < count; ++index) {
    ranking.insert(candidate(index));
  }

  while (!ranking.empty()) {
    const std::size_t chosen = ranking.begin()->index;
    ranking.erase(ranking.begin());

    const std::vector<bool>& taken = neighbour_colours[chosen];
    std::size_t colour = 0;
    while (colour < taken.size() && taken[colour]) {
      ++colour;
    }
    colours[chosen] = colour;
    neighbour_colours[chosen] = {};

    for (std::size_t neighbour : adjacency[chosen]) {
      if (colours[neighbour] != uncoloured) {
        continue;
      }
      std::vector<bool>& seen = neighbour_colours[neighbour];
      if (seen.size() <= colour) {
        seen.resize(colour + 1, false);
      }
      if (seen[colour]) {
        continue;
      }
      seen[colour] = true;
      ranking.erase(candidate(neighbour));
      ++saturation[neighbour];
      ranking.insert(candidate(neighbour));
    }
  }
  return colours;
}

std::vector<std::vector<std::size_t>> colour_classes(std::span<const std::size_t> colours) {
  std::size_t colour_count = 0;
  for (std::size_t colour : colours) {
    colour_count = std::max(colour_count, colour + 1);
  }
  std::vector<std::vector<std::size_t>> classes(colour_count);
  for (std::size_t index = 0; index < colours.size(); ++index) {
    classes[colours[index]].push_back(index);
  }
  return classes;
}

std::optional<std::uint32_t> held_address(const AllocationIndex& index, TensorRegion region,
                                          std::size_t phase) {
  std::optional<std::uint32_t> home;
  for (const Allocation* allocation : index.at(region.tensor, region.tile)) {
    if (allocation->kind.is_home()) {
      if (!home) home = allocation->address;
      continue;
    }
    const auto* staging = allocation->kind.staging();
    if (staging->phase < phase && allocation->live_from <= phase &&
        phase < allocation->live_until) {
      return allocation->address;
    }
  }
  return home;
}

bool held_before_phase(const AllocationIndex& index, TensorRegion region, std::size_t phase) {
  return held_address(index, region, phase).has_value();
}

std::expected<std::vector<std::vector<std::size_t>>, CompileError> order_slots(
    std::span<const PendingGroup> groups, std::vector<std::vector<std::size_t>> classes,
    const AllocationIndex& index, std::size_t phase) {
  // Availability only grows, so a class once ready stays ready: keep the ready classes in a
  // min-heap by colour and, per missing region, the classes that wait for it.
  std::unordered_map<TensorRegion, std::vector<std::size_t>, TensorRegionHash> waiting;
  std::vector<std::size_t> missing(classes.size(), 0);
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t colour = 0; colour < classes.size(); ++colour) {
    for (std::size_t group : classes[colour]) {
      TensorRegion region{groups[group].tensor, groups[group].source};
      if (!held_before_phase(index, region, phase)) {
        waiting[region].push_back(colour);
        ++missing[colour];
      }
    }
    if (missing[colour] == 0) {
      ready.push(colour);
    }
  }

  std::vector<std::vector<std::size_t>> slots;
  slots.reserve(classes.size());
  while (slots.size() < classes.size()) {
    if (ready.empty()) {
      return std::unexpected(CompileError::graph("exchange staging dependencies contain a cycle"));
    }
    const std::size_t colour = ready.top();
    ready.pop();
    for (std::size_t group : classes[colour]) {
      for (std::uint16_t destination : groups[group].destinations) {
        auto found = waiting.find(TensorRegion{groups[group].tensor, destination});
        if (found == waiting.end()) {
          continue;
        }
        for (std::size_t waiter : found->second) {
          if (--missing[waiter] == 0) {
            ready.push(waiter);
          }
        }
        waiting.erase(found);
      }
    }
    slots.push_back(std::move(classes[colour]));
  }
  return slots;
}

std::expected<ExchangePhasePlan, CompileError> plan_exchange_phase(
    std::span<const Transfer> transfers, std::size_t phase, const AllocationIndex& index) {
  if (auto valid = validate_transfers(transfers); !valid) {
    return std::unexpected(valid.error());
  }
  ExchangePhasePlan plan;
  plan.groups = group_transfers(transfers);
  const ConflictGraph adjacency = build_conflict_graph(plan.groups);
  const std::vector<std::size_t> colours = colour_groups(plan.groups, adjacency);
  auto slots = order_slots(plan.groups, colour_classes(colours), index, phase);
  if (!slots) {
    return std::unexpected(slots.error());
  }
  plan.slots = std::move(*slots);
  return plan;
}

bool exchange_groups_conflict(std::uint16_t left_source,
                              std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source,
                              std::span<const std::uint16_t> right_destinations) {
  auto contains = [](std::span<const std::uint16_t> tiles, std::uint16_t tile) {
    return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
  };
  if (left_source == right_source || contains(left_destinations, right_source) ||
      contains(right_destinations, left_source)) {
    return true;
  }
  return std::any_of(left_destinations.begin(), left_destinations.end(),
                     [&](std::uint16_t tile) { return contains(right_destinations, tile); });
}

}  // namespace zem::compiler
