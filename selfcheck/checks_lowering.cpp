#include "checks_lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "fixture.hpp"
#include "zem/compiler.hpp"
#include "zem/exchange.hpp"

namespace zem::selfcheck::checks {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::ExchangeAddressing;
using compiler::LoweredExchangeGroup;
using compiler::Schedule;
using compiler::TensorId;
using compiler::Transfer;
using exchange::Topology;

constexpr std::uint32_t kBaseWordMask = 0x1FFFF8;

// Element `index` of a list; a lowering that lacks it fails the check like an indexing fault.
template <typename T>
const T& element(const std::vector<T>& list, std::size_t index) {
  if (index >= list.size()) {
    fail(fmt::format("index out of bounds: the len is {} but the index is {}", list.size(), index));
  }
  return list[index];
}

template <typename T, std::size_t N>
T element(const std::array<T, N>& list, std::size_t index) {
  if (index >= N) {
    fail(fmt::format("index out of bounds: the len is {} but the index is {}", N, index));
  }
  return list[index];
}

Transfer transfer(std::size_t tensor, std::uint32_t bytes, std::uint16_t source,
                  std::uint16_t destination) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

}  // namespace

void lowering_uses_point_schedule_for_an_independent_single_destination() {
  const Topology topology = Topology::kavo();
  const Schedule schedule = exchange_schedule({transfer(0, 64, 0, 1)});
  const auto lowered = unwrap(schedule.lower_exchanges(topology));
  const LoweredExchangeGroup& group = element(element(element(lowered, 0).epochs, 0).groups, 0);

  const exchange::Plan point = unwrap(topology.point_to_point(0, 1, 16));
  exchange::ExchangeRow expected_sender = point.sender;
  const std::uint16_t source_physical = unwrap(topology.physical(0));
  exchange::ExchangeRow expected_receiver =
      unwrap(exchange::finalize_point_receiver(point.receiver, source_physical));
  unwrap(exchange::patch_sender_address(expected_sender, 0x62000));
  unwrap(exchange::patch_receiver_address(expected_receiver, 0x52000));

  check_eq(group.sender, expected_sender);
  check_eq(group.receivers, std::vector<exchange::ExchangeRow>{expected_receiver});
}

void lowering_coalesces_fanout_and_packs_disjoint_groups() {
  const Schedule schedule =
      exchange_schedule({transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)});
  const auto lowered = unwrap(schedule.lower_exchanges(Topology::kavo()));

  check_eq(lowered.size(), std::size_t{1});
  check_eq(element(lowered, 0).epochs.size(), std::size_t{1});
  const auto& epoch = element(lowered[0].epochs, 0);
  check_eq(epoch.groups.size(), std::size_t{2});
  check(std::any_of(epoch.groups.begin(), epoch.groups.end(),
                    [](const LoweredExchangeGroup& group) {
                      return group.destination_tiles.size() == 2 &&
                             group.addressing == ExchangeAddressing::Absolute;
                    }),
        "lowered[0].epochs[0].groups.iter().any(|group|\n"
        "        {\n"
        "            group.destination_tiles.len() == 2 &&\n"
        "                group.addressing == ExchangeAddressing::Absolute\n"
        "        })");
  check_eq(lowered[0].cost.launches, std::uint32_t{1});
  check_eq(lowered[0].cost.payload_words, std::uint64_t{48});
  check_eq(epoch.tile_rows.size(), std::size_t{5});
  const std::vector<std::uint32_t> inactive = epoch.row_for(15);
  check_eq(element(inactive, 0), std::uint32_t{0x40C00000});
  check_eq(element(inactive, 1), std::uint32_t{0x41800001});
}

void lowering_encodes_an_all_tile_matching_in_one_epoch() {
  std::vector<Transfer> transfers;
  for (std::uint16_t pair = 0; pair < 736; ++pair) {
    transfers.push_back(transfer(pair, 4, static_cast<std::uint16_t>(2 * pair),
                                 static_cast<std::uint16_t>(2 * pair + 1)));
  }
  Schedule schedule = exchange_schedule(std::move(transfers));
  schedule.tile_count = 1472;
  const auto lowered = unwrap(schedule.lower_exchanges(Topology::kavo()));

  check_eq(element(lowered, 0).epochs.size(), std::size_t{1});
  check_eq(element(lowered[0].epochs, 0).groups.size(), std::size_t{736});
  check_eq(lowered[0].cost.payload_words, std::uint64_t{736});
}

void lowering_places_dependent_relay_rows_on_one_timeline() {
  const TensorId tensor{0};
  Schedule schedule = exchange_schedule({transfer(0, 256, 3, 1), transfer(0, 256, 1, 3)});
  std::erase_if(schedule.allocations, [&](const Allocation& allocation) {
    return allocation.tensor == tensor && allocation.tile == 1;
  });
  schedule.allocations.push_back(
      Allocation{tensor, 1, 0x50400, 256, 0, 1, AllocationKind::ExchangeStaging{0}});
  const auto lowered = unwrap(schedule.lower_exchanges(Topology::kavo()));
  const auto& epoch = element(element(lowered, 0).epochs, 0);

  check_eq(lowered[0].cost.launches, std::uint32_t{1});
  check_eq(epoch.groups.size(), std::size_t{2});
  std::vector<std::uint16_t> sources;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    sources.push_back(group.source_tile);
  }
  check_eq(sources, std::vector<std::uint16_t>{3, 1});
  check_eq(element(epoch.groups[0].sender, 2) & kBaseWordMask, std::uint32_t{0xC4000});
  check_eq(element(epoch.groups[1].sender, 2) & kBaseWordMask, std::uint32_t{0xA0800});
  const std::vector<std::uint32_t> relay = epoch.row_for(1);
  check_eq(count_words(relay, exchange::EXCHANGE_ROW_ENTRY), std::size_t{1});
  check_eq(count_words(relay, exchange::EXCHANGE_ROW_RETURN), std::size_t{1});
  check(
      std::uint64_t{unwrap(exchange::plan_event_cycles(relay))} <= lowered[0].cost.estimated_cycles,
      "u64::from(zem_exchange::plan_event_cycles(&relay).unwrap()) <=\n"
      "    lowered[0].cost.estimated_cycles");
}

void lowering_assigns_distinct_times_to_tile_role_conflicts() {
  const Schedule schedule =
      exchange_schedule({transfer(0, 64, 0, 1), transfer(1, 64, 2, 3), transfer(2, 64, 1, 2)});
  const auto lowered = unwrap(schedule.lower_exchanges(Topology::kavo()));

  check_eq(element(lowered, 0).epochs.size(), std::size_t{1});
  check_eq(lowered[0].cost.launches, std::uint32_t{1});
  const std::vector<std::uint32_t> row = element(lowered[0].epochs, 0).row_for(1);
  check_eq(count_words(row, exchange::EXCHANGE_ROW_ENTRY), std::size_t{1});
  check_eq(count_words(row, exchange::EXCHANGE_ROW_RETURN), std::size_t{1});
  check(std::uint64_t{unwrap(exchange::plan_event_cycles(row))} <= lowered[0].cost.estimated_cycles,
        "u64::from(zem_exchange::plan_event_cycles(&row).unwrap()) <=\n"
        "    lowered[0].cost.estimated_cycles");
}

void lowering_selects_live_staging_as_a_later_phase_source() {
  const TensorId tensor{0};
  Schedule schedule;
  schedule.phases.push_back(compiler::Phase::Exchange{{transfer(0, 64, 0, 1)}});
  schedule.phases.push_back(compiler::Phase::Exchange{{transfer(0, 64, 1, 2)}});
  schedule.allocations = {
      Allocation{tensor, 0, 0x62000, 64, 0, 2, AllocationKind::Home{}},
      Allocation{tensor, 1, 0x52000, 64, 0, 2, AllocationKind::ExchangeStaging{0}},
      Allocation{tensor, 2, 0x53000, 64, 1, 2, AllocationKind::ExchangeStaging{1}},
  };
  schedule.tile_count = 16;
  const auto lowered = unwrap(schedule.lower_exchanges(Topology::kavo()));

  check_eq(lowered.size(), schedule.phases.size());
  check(std::all_of(
            lowered.begin(), lowered.end(),
            [](const compiler::LoweredExchangePhase& phase) { return phase.epochs.size() == 1; }),
        "lowered.iter().all(|phase| phase.epochs.len() == 1)");
  check(element(element(lowered, 1).epochs, 0).tile_rows.contains(1),
        "lowered[1].epochs[0].tile_rows.contains_key(&1)");
}

}  // namespace zem::selfcheck::checks
