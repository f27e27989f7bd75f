#include "zem/compiler/lowering.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/one_phase_schedule.hpp"
#include "zem/compiler/compile.hpp"
#include "zem/compiler/encoder.hpp"
#include "zem/exchange.hpp"
#include "zem/log.hpp"

namespace zem::compiler {
namespace {

using exchange::ExchangeError;
using exchange::Topology;

constexpr std::uint32_t kEntryWord = 0x41800003;
constexpr std::uint32_t kReturnWord = 0x43A00000;
constexpr std::uint32_t kHome = test_support::kOnePhaseHomeAddress;
constexpr std::uint32_t kBuffer = test_support::kOnePhaseBufferAddress;

Transfer transfer(std::size_t tensor, std::uint32_t bytes, std::uint16_t source,
                  std::uint16_t destination) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

Allocation allocation(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                      std::size_t live_from, std::size_t live_until, AllocationKind kind) {
  return Allocation{TensorId{tensor}, tile, address, 64, live_from, live_until, kind};
}

// One exchange phase of the transfers on the unit tests' 16-tile board unless told otherwise.
Schedule one_phase(std::vector<Transfer> transfers, std::uint16_t tile_count = 16) {
  return test_support::one_phase_schedule(std::move(transfers), tile_count);
}

std::vector<LoweredExchangePhase> lower(const Schedule& schedule) {
  auto lowered = schedule.lower_exchanges(Topology::kavo());
  EXPECT_TRUE(lowered.has_value()) << lowered.error();
  return lowered.value_or(std::vector<LoweredExchangePhase>{});
}

CompileError lowering_error(const Schedule& schedule, const Topology& topology = Topology::kavo()) {
  auto lowered = schedule.lower_exchanges(topology);
  EXPECT_FALSE(lowered.has_value());
  return lowered ? CompileError::graph("lowering succeeded") : lowered.error();
}

std::uint32_t cycles(std::span<const std::uint32_t> words) {
  auto counted = exchange::plan_event_cycles(words);
  EXPECT_TRUE(counted.has_value());
  return counted.value_or(0);
}

std::uint32_t group_end(const LoweredExchangeGroup& group) {
  std::uint32_t end = cycles(group.sender);
  for (const ExchangeRow& row : group.receivers) end = std::max(end, cycles(row));
  return end;
}

// Every program of the epoch is framed once and lasts exactly the horizon, which is the end of
// the latest group row; every tile with a role has a program and no other tile does.
void expect_timeline_invariants(const LoweredExchangePhase& phase) {
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  EXPECT_EQ(phase.cost, epoch.cost);
  EXPECT_EQ(epoch.cost.launches, 1u);
  std::set<std::uint16_t> tiles;
  std::uint32_t latest = 0;
  std::uint64_t payload = 0;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    tiles.insert(group.source_tile);
    tiles.insert(group.destination_tiles.begin(), group.destination_tiles.end());
    latest = std::max(latest, group_end(group));
    payload += group.bytes / 4;
    EXPECT_EQ(group.addressing, ExchangeAddressing::Absolute);
  }
  EXPECT_EQ(epoch.cost.estimated_cycles, latest);
  EXPECT_EQ(epoch.cost.payload_words, payload);
  std::set<std::uint16_t> programmed;
  for (const auto& [tile, program] : epoch.tile_rows) {
    SCOPED_TRACE(tile);
    programmed.insert(tile);
    EXPECT_EQ(std::count(program.begin(), program.end(), kEntryWord), 1);
    EXPECT_EQ(std::count(program.begin(), program.end(), kReturnWord), 1);
    EXPECT_EQ(program.front(), kEntryWord);
    EXPECT_EQ(program.back(), kReturnWord);
    EXPECT_EQ(cycles(program), epoch.cost.estimated_cycles);
  }
  EXPECT_EQ(programmed, tiles);
}

std::vector<std::uint16_t> sources_of(const LoweredExchangeEpoch& epoch) {
  std::vector<std::uint16_t> sources;
  for (const auto& group : epoch.groups) sources.push_back(group.source_tile);
  return sources;
}

TEST(LowerExchanges, DefaultEncoderGraphGivesTwoSingleEpochPhases) {
  const auto graph = encoder_graph(EncoderConfig::default_config());
  ASSERT_TRUE(graph.has_value()) << graph.error();
  const auto schedule = compile(*graph, CompilerOptions::default_options());
  ASSERT_TRUE(schedule.has_value()) << schedule.error();

  zem::log::CapturingSink sink;
  sink.install();
  const auto lowered = lower(*schedule);
  zem::log::uninstall_sink();

  ASSERT_EQ(lowered.size(), 2u);
  EXPECT_EQ(lowered[0].phase, 7u);
  EXPECT_EQ(lowered[1].phase, 12u);
  for (const auto& phase : lowered) {
    SCOPED_TRACE(phase.phase);
    expect_timeline_invariants(phase);
  }

  const auto& first = lowered[0].epochs.at(0);
  ASSERT_EQ(first.groups.size(), 4u);
  for (std::uint16_t s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(first.groups[s].source_tile, s);
    EXPECT_EQ(first.groups[s].destination_tiles,
              (std::vector<std::uint16_t>{std::uint16_t(s + 4)}));
    EXPECT_EQ(first.groups[s].bytes, 1024u);
    // A point-to-point receiver waits 113 cycles in its first word.
    EXPECT_EQ(first.groups[s].receivers.at(0)[1] & 0xFFFFE000u, 0x641C0000u);
  }
  EXPECT_EQ(lowered[0].cost.payload_words, 1024u);

  const auto& second = lowered[1].epochs.at(0);
  ASSERT_EQ(second.groups.size(), 8u);
  for (std::uint16_t s = 0; s < 8; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(second.groups[s].source_tile, s);
    EXPECT_EQ(second.groups[s].destination_tiles,
              (std::vector<std::uint16_t>{std::uint16_t(s + 8), std::uint16_t(s + 16),
                                          std::uint16_t(s + 24)}));
    EXPECT_EQ(second.groups[s].bytes, 1024u);
  }
  EXPECT_EQ(lowered[1].cost.payload_words, 2048u);

  const auto done = sink.with_message("lowered exchange schedule");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("phases")->value, zem::log::FieldValue(std::uint64_t{2}));
  EXPECT_EQ(done[0].field("launches")->value, zem::log::FieldValue(std::uint64_t{2}));

  EXPECT_EQ(lower(*schedule), lowered);
}

TEST(LowerExchanges, LoneTransferIsThePatchedPointToPointPlan) {
  const Topology topology = Topology::kavo();
  const auto lowered = lower(one_phase({transfer(0, 64, 0, 1)}));
  ASSERT_EQ(lowered.size(), 1u);
  ASSERT_EQ(lowered[0].epochs.size(), 1u);

  auto point = topology.point_to_point(0, 1, 16);
  ASSERT_TRUE(point.has_value());
  ExchangeRow sender = point->sender;
  ASSERT_TRUE(exchange::patch_sender_address(sender, kHome).has_value());
  auto receiver = exchange::finalize_point_receiver(point->receiver, *topology.physical(0));
  ASSERT_TRUE(receiver.has_value());
  ASSERT_TRUE(exchange::patch_receiver_address(*receiver, kBuffer).has_value());

  const LoweredExchangeGroup expected{
      0, {1}, TensorId{0}, 64, ExchangeAddressing::Absolute, sender, {*receiver}};
  EXPECT_EQ(lowered[0].epochs[0].groups, std::vector<LoweredExchangeGroup>{expected});
  EXPECT_EQ(fmt::format("{}", lowered[0].cost),
            "ExchangeCost { launches: 1, estimated_cycles: 186, payload_words: 16 }");
  expect_timeline_invariants(lowered[0]);
}

TEST(LowerExchanges, FanOutIsOneMulticastBesideADisjointPointGroup) {
  const Topology topology = Topology::kavo();
  const auto lowered =
      lower(one_phase({transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)}));
  ASSERT_EQ(lowered.size(), 1u);
  expect_timeline_invariants(lowered[0]);
  const auto& epoch = lowered[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 2u);

  const std::vector<std::uint16_t> receivers = {1, 2};
  auto multicast = topology.multicast(0, receivers, 16, 0);
  ASSERT_TRUE(multicast.has_value());
  ASSERT_TRUE(exchange::patch_sender_address(multicast->sender, kHome).has_value());
  for (auto& row : multicast->receivers) {
    ASSERT_TRUE(exchange::patch_receiver_address(row, kBuffer).has_value());
  }
  EXPECT_EQ(epoch.groups[0].destination_tiles, receivers);
  EXPECT_EQ(epoch.groups[0].sender, multicast->sender);
  EXPECT_EQ(epoch.groups[0].receivers, multicast->receivers);
  EXPECT_EQ(epoch.groups[1].destination_tiles, std::vector<std::uint16_t>{4});

  EXPECT_EQ(lowered[0].cost.payload_words, 48u);
  std::vector<std::uint16_t> programmed;
  for (const auto& entry : epoch.tile_rows) programmed.push_back(entry.first);
  EXPECT_EQ(programmed, (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
}

TEST(LowerExchanges, RelaySendsFromTheBufferInALaterSlot) {
  Schedule schedule = one_phase({transfer(0, 256, 3, 1), transfer(0, 256, 1, 3)});
  std::erase_if(schedule.allocations, [](const Allocation& a) { return a.tile == 1; });
  schedule.allocations.push_back(
      allocation(0, 1, 0x50400, 0, 1, AllocationKind::ExchangeStaging{0}));
  const auto lowered = lower(schedule);
  ASSERT_EQ(lowered.size(), 1u);
  expect_timeline_invariants(lowered[0]);
  const auto& epoch = lowered[0].epochs[0];
  ASSERT_EQ(sources_of(epoch), (std::vector<std::uint16_t>{3, 1}));

  // Tile 3 held the tensor at the start and sends from its home, not from its buffer.
  EXPECT_EQ(epoch.groups[0].sender[2] & 0x1FFFF8u, (kHome / 4) << 3);

  const Topology topology = Topology::kavo();
  const std::uint32_t first_slot_end = group_end(epoch.groups[0]);
  const std::vector<std::uint16_t> back = {3};
  auto multicast = topology.multicast(1, back, 64, first_slot_end + 1);
  ASSERT_TRUE(multicast.has_value());
  ASSERT_TRUE(exchange::patch_sender_address(multicast->sender, 0x50400).has_value());
  ASSERT_TRUE(exchange::patch_receiver_address(multicast->receivers[0], kBuffer).has_value());
  EXPECT_EQ(epoch.groups[1].sender, multicast->sender);
  EXPECT_EQ(epoch.groups[1].receivers, multicast->receivers);
  EXPECT_GT(lowered[0].cost.estimated_cycles, first_slot_end);
}

TEST(LowerExchanges, RingAndAllToAllStayInOneEpoch) {
  std::vector<Transfer> ring;
  for (std::uint16_t t = 0; t < 16; ++t) {
    ring.push_back(transfer(t, 4, t, static_cast<std::uint16_t>((t + 1) % 16)));
  }
  const auto ring_lowered = lower(one_phase(ring));
  ASSERT_EQ(ring_lowered.size(), 1u);
  expect_timeline_invariants(ring_lowered[0]);
  const auto& ring_epoch = ring_lowered[0].epochs[0];
  EXPECT_EQ(sources_of(ring_epoch),
            (std::vector<std::uint16_t>{0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15}));
  // The first slot uses point-to-point receivers (113-cycle first wait), the second multicasts
  // that wait past the first slot's end.
  const std::uint32_t first_slot_end = group_end(ring_epoch.groups[0]);
  for (std::size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t first_wait = ((ring_epoch.groups[i].receivers[0][1] >> 14) & 0xFFF) + 1;
    if (i < 8) {
      EXPECT_EQ(first_wait, 113u);
    } else {
      EXPECT_GT(first_wait, first_slot_end);
    }
  }

  std::vector<Transfer> all_to_all;
  for (std::uint16_t s = 0; s < 8; ++s) {
    for (std::uint16_t d = 0; d < 8; ++d) {
      if (d != s) all_to_all.push_back(transfer(s, 4, s, d));
    }
  }
  const auto all_lowered = lower(one_phase(all_to_all));
  ASSERT_EQ(all_lowered.size(), 1u);
  expect_timeline_invariants(all_lowered[0]);
  EXPECT_EQ(sources_of(all_lowered[0].epochs[0]),
            (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(all_lowered[0].cost.payload_words, 8u);
}

TEST(LowerExchanges, LiveEarlierBufferIsTheSourceOfALaterPhase) {
  Schedule schedule;
  schedule.phases.push_back(Phase::Exchange{{transfer(0, 64, 0, 1)}});
  schedule.phases.push_back(Phase::Compute{OpId{0}, {}});
  schedule.phases.push_back(Phase::Exchange{{transfer(0, 64, 1, 2)}});
  schedule.allocations = {
      allocation(0, 0, kHome, 0, 3, AllocationKind::Home{}),
      allocation(0, 1, 0x54000, 0, 1, AllocationKind::Home{}),
      allocation(0, 1, kBuffer, 0, 3, AllocationKind::ExchangeStaging{0}),
      allocation(0, 2, 0x53000, 2, 3, AllocationKind::ExchangeStaging{2}),
  };
  schedule.tile_count = 16;
  const auto lowered = lower(schedule);
  ASSERT_EQ(lowered.size(), 2u);
  EXPECT_EQ(lowered[1].phase, 2u);
  expect_timeline_invariants(lowered[1]);
  // The earlier buffer wins over the home share.
  EXPECT_EQ(lowered[1].epochs[0].groups[0].sender[2] & 0x1FFFF8u, (kBuffer / 4) << 3);
}

TEST(LowerExchanges, EmptyPhasesAndSchedulesWithoutExchanges) {
  Schedule schedule;
  schedule.phases.push_back(Phase::Compute{OpId{0}, {}});
  schedule.phases.push_back(Phase::Exchange{});
  zem::log::CapturingSink sink;
  sink.install();
  const auto lowered = lower(schedule);
  const auto composed = sink.with_message("composed exchange programs");
  zem::log::uninstall_sink();
  EXPECT_EQ(lowered, (std::vector<LoweredExchangePhase>{{1, {}, ExchangeCost{}}}));
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0].field("horizon")->value, zem::log::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(composed[0].field("tile_rows")->value, zem::log::FieldValue(std::string("{}")));

  sink.clear();
  sink.install();
  const auto none = lower(Schedule{});
  const auto done = sink.with_message("lowered exchange schedule");
  zem::log::uninstall_sink();
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, zem::log::Level::Info);
  EXPECT_EQ(done[0].field("phases")->value, zem::log::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(done[0].field("launches")->value, zem::log::FieldValue(std::uint64_t{0}));
}

TEST(LowerExchanges, EventsCarryTheRowsAndPrograms) {
  zem::log::CapturingSink sink;
  sink.install();
  const auto lowered =
      lower(one_phase({transfer(0, 64, 0, 1), transfer(0, 64, 0, 2), transfer(1, 128, 3, 4)}));
  const auto events = sink.events();
  zem::log::uninstall_sink();
  ASSERT_EQ(lowered.size(), 1u);
  const auto& epoch = lowered[0].epochs[0];

  std::vector<std::string> messages;
  for (const auto& event : events) {
    if (event.target == "zem_compiler") messages.push_back(event.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"lowered multicast rows", "lowered multicast rows",
                                      "composed exchange programs", "lowered exchange schedule"}));

  const auto rows = sink.with_message("lowered multicast rows");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].level, zem::log::Level::Debug);
  std::vector<std::string> names;
  for (const auto& field : rows[0].fields) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"source", "destinations", "destination_addresses",
                                             "sender", "receivers"}));
  using zem::log::FieldValue;
  EXPECT_EQ(rows[0].field("source")->value, FieldValue(std::uint64_t{0}));
  EXPECT_EQ(rows[0].field("destinations")->value, FieldValue(std::string("[1, 2]")));
  EXPECT_EQ(rows[0].field("destination_addresses")->value,
            FieldValue(std::string("[335872, 335872]")));
  EXPECT_EQ(rows[0].field("sender")->value, FieldValue(fmt::format("{}", epoch.groups[0].sender)));
  EXPECT_EQ(rows[1].field("receivers")->value,
            FieldValue(fmt::format("{}", epoch.groups[1].receivers)));

  const auto composed = sink.with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0].field("horizon")->value, FieldValue(lowered[0].cost.estimated_cycles));
  EXPECT_EQ(composed[0].field("tile_rows")->value, FieldValue(fmt::format("{}", epoch.tile_rows)));
}

TEST(LowerExchanges, TopologyMustHaveTheScheduleTiles) {
  const CompileError too_few = CompileError::graph("exchange topology has too few tiles");
  Schedule equal = one_phase({transfer(0, 4, 0, 1)}, 1472);
  EXPECT_TRUE(equal.lower_exchanges(Topology::kavo()).has_value());
  Schedule more = one_phase({transfer(0, 4, 0, 1)}, 1473);
  EXPECT_EQ(lowering_error(more), too_few);
  Schedule no_phases;
  no_phases.tile_count = 2000;
  EXPECT_EQ(lowering_error(no_phases), too_few);
  // Transfer tiles meet only the topology, never the schedule's count.
  EXPECT_TRUE(
      one_phase({transfer(0, 4, 90, 95)}, 16).lower_exchanges(Topology::kavo()).has_value());
}

TEST(LowerExchanges, ErrorsInTheOrderTheyArise) {
  const CompileError missing =
      CompileError::memory("missing staging allocation for tensor 0 on tile 1");
  struct Case {
    const char* label;
    Schedule schedule;
    CompileError expected;
  };
  std::vector<Case> cases;

  Schedule home_only = one_phase({transfer(0, 64, 0, 1)});
  home_only.allocations[1].kind = AllocationKind::Home{};
  cases.push_back({"destination holds only a home", home_only, missing});

  Schedule other_phase = one_phase({transfer(0, 64, 0, 1)});
  other_phase.allocations[1].kind = AllocationKind::ExchangeStaging{3};
  cases.push_back({"destination buffer of another phase", other_phase, missing});

  cases.push_back({"not whole words", one_phase({transfer(0, 514, 0, 1)}),
                   CompileError::graph("tensor 0 exchange size is not whole words")});
  cases.push_back({"too many words", one_phase({transfer(0, 4149 * 4, 0, 1)}),
                   CompileError(ExchangeError::Count{4149})});

  // Within one group: the size first, then the receive buffers, then the encoder.
  Schedule odd_size_no_buffer = one_phase({transfer(0, 514, 0, 1)});
  odd_size_no_buffer.allocations.erase(odd_size_no_buffer.allocations.begin() + 1);
  cases.push_back({"size before receive buffer", odd_size_no_buffer,
                   CompileError::graph("tensor 0 exchange size is not whole words")});
  Schedule too_long_no_buffer = one_phase({transfer(0, 4149 * 4, 0, 1)});
  too_long_no_buffer.allocations.erase(too_long_no_buffer.allocations.begin() + 1);
  cases.push_back({"receive buffer before the encoder", too_long_no_buffer, missing});
  cases.push_back({"tile outside the topology", one_phase({transfer(0, 4, 0, 1500)}),
                   CompileError(ExchangeError::Tile{1500})});
  cases.push_back({"fan-out to a tile outside the topology",
                   one_phase({transfer(0, 4, 0, 1), transfer(0, 4, 0, 1500)}),
                   CompileError(ExchangeError::ReceiverSet{})});

  Schedule unaligned = one_phase({transfer(0, 64, 0, 1)});
  unaligned.allocations[0].address = 0x62002;
  cases.push_back({"unaligned source", unaligned, CompileError(ExchangeError::Address{0x62002})});

  Schedule outside_window = one_phase({transfer(0, 64, 0, 1)});
  outside_window.allocations[1].address = 0x58000;
  cases.push_back(
      {"buffer outside the window", outside_window, CompileError(ExchangeError::Address{0x58000})});

  // Tensor 0 takes the first slot (equal keys but the smaller tensor), so its missing buffer is
  // found before the later slot's size is looked at.
  Schedule later_slot = one_phase({transfer(0, 64, 0, 1), transfer(1, 514, 0, 2)});
  later_slot.allocations.erase(later_slot.allocations.begin() + 1);
  cases.push_back({"first slot fails before a later slot", later_slot, missing});

  // An earlier phase's encoding error wins over a later phase's invalid transfers.
  Schedule two_phases = home_only;
  two_phases.phases.push_back(Phase::Exchange{{transfer(0, 4, 5, 5)}});
  cases.push_back({"earlier phase first", two_phases, missing});

  Schedule cycle = one_phase({transfer(0, 4, 0, 1)});
  cycle.allocations[0].kind = AllocationKind::ExchangeStaging{0};
  cases.push_back({"source holds nothing", cycle,
                   CompileError::graph("exchange staging dependencies contain a cycle")});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lowering_error(c.schedule), c.expected);
  }

  const auto largest = lower(one_phase({transfer(0, 4148 * 4, 0, 1)}));
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_EQ(largest[0].cost.payload_words, 4148u);
}

TEST(LowerExchanges, RandomFanOutsKeepTheTimelineInvariantsAndRepeat) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<Transfer> transfers;
    std::uniform_int_distribution<std::uint16_t> tile(0, 95);
    for (std::size_t tensor = 0; tensor < 24; ++tensor) {
      const std::uint16_t source = tile(rng);
      const std::uint32_t bytes = 4 * std::uniform_int_distribution<std::uint32_t>(1, 256)(rng);
      const std::size_t fanout = std::uniform_int_distribution<std::size_t>(1, 4)(rng);
      std::set<std::uint16_t> destinations;
      while (destinations.size() < fanout) {
        const std::uint16_t d = tile(rng);
        if (d != source) destinations.insert(d);
      }
      for (std::uint16_t d : destinations) transfers.push_back(transfer(tensor, bytes, source, d));
    }
    const Schedule schedule = one_phase(transfers);
    const auto lowered = lower(schedule);
    ASSERT_EQ(lowered.size(), 1u);
    expect_timeline_invariants(lowered[0]);
    std::size_t represented = 0;
    for (const auto& group : lowered[0].epochs[0].groups) {
      represented += group.destination_tiles.size();
    }
    EXPECT_EQ(represented, transfers.size());
    EXPECT_EQ(lower(schedule), lowered);
  }
}

}  // namespace
}  // namespace zem::compiler
