// The encoding half of exchange lowering and its entry lower_exchanges: the slots of
// each planned phase run one after another on one cycle timeline; every group becomes patched
// rows that join the programs of its tiles, and every program is finished at the phase's horizon.

#include "zem/compiler/lowering.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <map>

#include "compiler_internal.hpp"
#include "exchange_grouping.hpp"
#include "exchange_lowering.hpp"
#include "zem/compiler/allocation_index.hpp"
#include "zem/exchange/program.hpp"
#include "zem/exchange/topology.hpp"
#include "zem/exchange/words.hpp"
#include "zem/log.hpp"

namespace zem::compiler {

namespace {

template <typename T>
std::unexpected<CompileError> exchange_failure(const std::expected<T, exchange::ExchangeError>& r) {
  return std::unexpected(CompileError(r.error()));
}

// The receive buffer of this phase on a destination tile, whatever its lifetime.
std::expected<std::uint32_t, CompileError> destination_address(const AllocationIndex& index,
                                                               TensorRegion region,
                                                               std::size_t phase) {
  for (const Allocation* allocation : index.at(region.tensor, region.tile)) {
    const auto* staging = allocation->kind.staging();
    if (staging != nullptr && staging->phase == phase) {
      return allocation->address;
    }
  }
  return std::unexpected(CompileError::memory(fmt::format(
      "missing staging allocation for tensor {} on tile {}", region.tensor.value, region.tile)));
}

// The address a group's source sends from: what it held when the phase began, else this phase's
// receive buffer, filled by an earlier slot.
std::expected<std::uint32_t, CompileError> source_address(const AllocationIndex& index,
                                                          TensorRegion region, std::size_t phase) {
  if (auto held = held_address(index, region, phase)) {
    return *held;
  }
  return destination_address(index, region, phase);
}

struct GroupRows {
  ExchangeRow sender{};
  std::vector<ExchangeRow> receivers;
};

// A lone destination in the first slot takes the point-to-point plan, whose timing needs no
// offset; everything else is a multicast that starts no earlier than the slot.
std::expected<GroupRows, CompileError> build_rows(const exchange::Topology& topology,
                                                  const PendingGroup& group, std::uint32_t words,
                                                  std::uint32_t schedule_offset) {
  GroupRows rows;
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    auto plan = topology.point_to_point(group.source, group.destinations.front(), words);
    if (!plan) return exchange_failure(plan);
    auto physical = topology.physical(group.source);
    if (!physical) return exchange_failure(physical);
    auto receiver = exchange::finalize_point_receiver(plan->receiver, *physical);
    if (!receiver) return exchange_failure(receiver);
    rows.sender = plan->sender;
    rows.receivers.push_back(*receiver);
    return rows;
  }
  auto plan = topology.multicast(group.source, group.destinations, words, schedule_offset);
  if (!plan) return exchange_failure(plan);
  rows.sender = plan->sender;
  rows.receivers = std::move(plan->receivers);
  return rows;
}

std::expected<LoweredExchangePhase, CompileError> encode_exchange_phase(
    const ExchangePhasePlan& plan, std::size_t phase, const AllocationIndex& index,
    const exchange::Topology& topology) {
  std::vector<LoweredExchangeGroup> lowered_groups;
  std::map<std::uint16_t, exchange::PlanProgramBuilder> builders;
  ExchangeCost cost;
  cost.launches = plan.slots.empty() ? 0 : 1;
  std::uint32_t horizon = 0;

  for (const std::vector<std::size_t>& slot : plan.slots) {
    // A horizon at the top of the range leaves no later cycle; the saturated offset is then
    // refused by the multicast as a start cycle out of range.
    std::uint32_t schedule_offset = 0;
    if (horizon != 0) {
      schedule_offset =
          horizon == std::numeric_limits<std::uint32_t>::max() ? horizon : horizon + 1;
    }
    std::uint32_t slot_horizon = horizon;

    for (std::size_t group_index : slot) {
      const PendingGroup& group = plan.groups[group_index];
      if (group.bytes % 4 != 0) {
        return std::unexpected(CompileError::graph(
            fmt::format("tensor {} exchange size is not whole words", group.tensor.value)));
      }
      const std::uint32_t words = group.bytes / 4;

      auto sent_from = source_address(index, TensorRegion{group.tensor, group.source}, phase);
      if (!sent_from) return std::unexpected(sent_from.error());
      std::vector<std::uint32_t> destination_addresses;
      destination_addresses.reserve(group.destinations.size());
      for (std::uint16_t destination : group.destinations) {
        auto address = destination_address(index, TensorRegion{group.tensor, destination}, phase);
        if (!address) return std::unexpected(address.error());
        destination_addresses.push_back(*address);
      }

      auto rows = build_rows(topology, group, words, schedule_offset);
      if (!rows) return std::unexpected(rows.error());
      if (auto patched = exchange::patch_sender_address(rows->sender, *sent_from); !patched) {
        return exchange_failure(patched);
      }
      for (std::size_t i = 0; i < rows->receivers.size(); ++i) {
        if (auto patched =
                exchange::patch_receiver_address(rows->receivers[i], destination_addresses[i]);
            !patched) {
          return exchange_failure(patched);
        }
      }

      zem::log::emit(kLogTarget, zem::log::Level::Debug, "lowered multicast rows",
                     zem::log::field("source", group.source),
                     zem::log::field("destinations", group.destinations),
                     zem::log::field("destination_addresses", destination_addresses),
                     zem::log::field("sender", rows->sender),
                     zem::log::field("receivers", rows->receivers));

      if (auto appended = builders[group.source].append_scheduled_row(rows->sender); !appended) {
        return exchange_failure(appended);
      }
      for (std::size_t i = 0; i < rows->receivers.size(); ++i) {
        auto appended = builders[group.destinations[i]].append_scheduled_row(rows->receivers[i]);
        if (!appended) return exchange_failure(appended);
      }

      auto group_cycles = exchange::plan_event_cycles(rows->sender);
      if (!group_cycles) return exchange_failure(group_cycles);
      std::uint32_t group_end = *group_cycles;
      for (const ExchangeRow& receiver : rows->receivers) {
        auto cycles = exchange::plan_event_cycles(receiver);
        if (!cycles) return exchange_failure(cycles);
        group_end = std::max(group_end, *cycles);
      }
      slot_horizon = std::max(slot_horizon, group_end);
      cost.payload_words += words;

      lowered_groups.push_back(LoweredExchangeGroup{group.source, group.destinations, group.tensor,
                                                    group.bytes, ExchangeAddressing::Absolute,
                                                    rows->sender, std::move(rows->receivers)});
    }
    horizon = slot_horizon;
  }

  cost.estimated_cycles = horizon;
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  for (auto& [tile, builder] : builders) {
    auto program = std::move(builder).finish(horizon);
    if (!program) return exchange_failure(program);
    tile_rows.emplace(tile, std::move(*program));
  }
  zem::log::emit(kLogTarget, zem::log::Level::Debug, "composed exchange programs",
                 zem::log::field("horizon", horizon), zem::log::field("tile_rows", tile_rows));

  // A phase without groups has no slots, so its cost is all zeros.
  LoweredExchangePhase lowered{phase, {}, cost};
  if (!lowered_groups.empty()) {
    lowered.epochs.push_back(
        LoweredExchangeEpoch{std::move(lowered_groups), std::move(tile_rows), cost});
  }
  return lowered;
}

}  // namespace

std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_indexed(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index) {
  if (topology.tile_count() < schedule.tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  std::vector<LoweredExchangePhase> lowered_phases;
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const Phase::Exchange* exchange = schedule.phases[phase].exchange();
    if (exchange == nullptr) {
      continue;
    }
    auto plan = plan_exchange_phase(exchange->transfers, phase, index);
    if (!plan) return std::unexpected(plan.error());
    auto lowered = encode_exchange_phase(*plan, phase, index, topology);
    if (!lowered) return std::unexpected(lowered.error());
    lowered_phases.push_back(std::move(*lowered));
  }

  std::uint32_t launches = 0;
  for (const LoweredExchangePhase& lowered : lowered_phases) {
    launches += lowered.cost.launches;
  }
  const std::size_t phase_count = lowered_phases.size();
  zem::log::emit(kLogTarget, zem::log::Level::Info, "lowered exchange schedule",
                 zem::log::field("phases", phase_count), zem::log::field("launches", launches));
  return lowered_phases;
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
    const Schedule& schedule, const exchange::Topology& topology) {
  return lower_exchanges_indexed(schedule, topology, AllocationIndex(schedule.allocations));
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> Schedule::lower_exchanges(
    const exchange::Topology& topology) const {
  return compiler::lower_exchanges(*this, topology);
}

}  // namespace zem::compiler
