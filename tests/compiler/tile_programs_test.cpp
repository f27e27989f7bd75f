#include "zem/compiler/tile_programs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zem/compiler/compile.hpp"
#include "zem/compiler/encoder.hpp"
#include "zem/exchange/topology.hpp"
#include "zem/log.hpp"

namespace zem::compiler {
namespace {

using exchange::Topology;

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
  return Allocation{TensorId{tensor}, tile, address, 64, 0, 3, AllocationKind::Home{}};
}

Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::size_t live_until) {
  return Allocation{
      TensorId{tensor}, tile, address, 64, 0, live_until, AllocationKind::ExchangeStaging{0}};
}

KernelCommand command(std::uint16_t tile, std::size_t output, std::vector<std::size_t> inputs,
                      std::string role) {
  KernelCommand result{tile, TensorId{output}, {}, SpecializationKey{"add", {4}, 1, role, 16}};
  for (const std::size_t input : inputs) {
    result.inputs.push_back(TensorId{input});
  }
  return result;
}

// Everything of a step but an exchange step's row, which the tests compare on its own.
std::string describe(const LoweredTileStep& step) {
  if (const auto* exchange = step.exchange()) {
    return fmt::format("exchange phase {} epoch {}", exchange->phase, exchange->epoch);
  }
  if (const auto* compute = step.compute()) {
    const LoweredComputeCommand& lowered = compute->command;
    return fmt::format("compute op {} phase {} out {:#x} in [{:#x}] {}", lowered.op.value,
                       lowered.phase, lowered.output_address,
                       fmt::join(lowered.input_addresses, ", "), lowered.specialization.role);
  }
  const auto* idle = step.idle_compute();
  return fmt::format("idle op {} phase {}", idle->op.value, idle->phase);
}

std::vector<std::string> describe(const LoweredTileProgram& program) {
  std::vector<std::string> result;
  for (const LoweredTileStep& step : program.steps) {
    result.push_back(describe(step));
  }
  return result;
}

// Four tiles: tile 0 sends tensor 0 to tile 1 and to tile 9, which lies beyond the tile count; an
// exchange phase without transfers; then one compute phase whose commands name tiles 1, 3, 1
// again and 7, the last one beyond the tile count and without any allocation.
Schedule mixed_schedule() {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases.push_back(Phase::Exchange{{
      Transfer{0, 1, TensorId{0}, 64},
      Transfer{0, 9, TensorId{0}, 64},
  }});
  schedule.phases.push_back(Phase::Exchange{});
  schedule.phases.push_back(Phase::Compute{OpId{5},
                                           {
                                               command(1, 2, {0, 1}, "first"),
                                               command(3, 2, {1}, "other tile"),
                                               command(1, 3, {2}, "second"),
                                               command(7, 9, {9}, "beyond"),
                                           }});
  schedule.allocations = {
      home(0, 0, 0x60000),       staging(0, 1, 0x50000, 2),  // read by the compute phase 2
      staging(0, 9, 0x50000, 1), home(0, 1, 0x61000),       home(1, 1, 0x62000),
      staging(1, 1, 0x51000, 5),  // lives past phase 2 but is read by another phase
      home(1, 3, 0x63000),       home(2, 1, 0x64000),       home(2, 3, 0x65000),
      home(3, 1, 0x66000),
  };
  return schedule;
}

TEST(TileProgramsTest, EveryTileGetsItsStepsInPhaseOrder) {
  const Schedule schedule = mixed_schedule();
  const auto programs = schedule.lower_tile_programs(Topology::kavo());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  ASSERT_EQ(programs->size(), 4u);

  const std::vector<std::vector<std::string>> expected = {
      {"exchange phase 0 epoch 0", "idle op 5 phase 2"},
      {"exchange phase 0 epoch 0", "compute op 5 phase 2 out 0x64000 in [0x50000, 0x62000] first",
       "compute op 5 phase 2 out 0x66000 in [0x64000] second"},
      {"exchange phase 0 epoch 0", "idle op 5 phase 2"},
      {"exchange phase 0 epoch 0", "compute op 5 phase 2 out 0x65000 in [0x63000] other tile"},
  };
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    SCOPED_TRACE(tile);
    EXPECT_EQ((*programs)[tile].tile, tile);
    EXPECT_EQ(describe((*programs)[tile]), expected[tile]);
  }
  const LoweredComputeCommand& first = (*programs)[1].steps[1].compute()->command;
  EXPECT_EQ(first.specialization, (SpecializationKey{"add", {4}, 1, "first", 16}));
}

TEST(TileProgramsTest, ExchangeStepsCarryTheEpochProgramOrTheInactiveRow) {
  const Schedule schedule = mixed_schedule();
  const auto lowered = schedule.lower_exchanges(Topology::kavo());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  ASSERT_TRUE(epoch.tile_rows.contains(9));

  const auto programs = schedule.lower_tile_programs(Topology::kavo());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  const std::vector<std::uint32_t> inactive(INACTIVE_ROW.begin(), INACTIVE_ROW.end());
  const std::vector<std::vector<std::uint32_t>> expected_rows = {
      epoch.tile_rows.at(0), epoch.tile_rows.at(1), inactive, inactive};
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    SCOPED_TRACE(tile);
    EXPECT_EQ((*programs)[tile].steps.at(0).exchange()->row, expected_rows[tile]);
  }
}

TEST(TileProgramsTest, SchedulesWithoutStepsGiveEmptyPrograms) {
  log::CapturingSink sink;
  sink.install();
  for (const std::uint16_t tile_count : {0, 3}) {
    SCOPED_TRACE(tile_count);
    Schedule schedule;
    schedule.tile_count = tile_count;
    // An exchange phase without transfers gives no step at all.
    schedule.phases.push_back(Phase::Exchange{});
    const auto programs = schedule.lower_tile_programs(Topology::kavo());
    ASSERT_TRUE(programs.has_value()) << programs.error();
    ASSERT_EQ(programs->size(), tile_count);
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      EXPECT_EQ((*programs)[tile].tile, tile);
      EXPECT_TRUE((*programs)[tile].steps.empty());
    }
    const auto events = sink.with_message("lowered per-tile programs");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "zem_compiler");
    EXPECT_EQ(events[0].level, log::Level::Info);
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0], (log::Field{"tiles", std::uint64_t{tile_count}}));
    sink.clear();
  }
  log::uninstall_sink();
}

TEST(TileProgramsTest, FailuresFollowTheOrderOfDiscovery) {
  struct Case {
    std::string name;
    Schedule schedule;
    CompileError expected;
  };
  std::vector<Case> cases;
  {
    // Topology size is checked by the exchange lowering before any address is resolved.
    Schedule schedule;
    schedule.tile_count = 1473;
    schedule.phases.push_back(Phase::Compute{OpId{0}, {command(0, 1, {2}, "")}});
    cases.push_back({"too few topology tiles", schedule,
                     CompileError::graph("exchange topology has too few tiles")});
  }
  {
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.phases.push_back(Phase::Compute{OpId{0}, {command(1, 5, {6}, "")}});
    cases.push_back({"output before input", schedule,
                     CompileError::memory("missing home allocation for tensor 5 on tile 1")});
  }
  {
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.phases.push_back(Phase::Compute{OpId{0}, {command(1, 5, {6, 7}, "")}});
    schedule.allocations = {home(5, 1, 0x60000), staging(6, 1, 0x50000, 1)};
    cases.push_back({"first missing input", schedule,
                     CompileError::memory("missing home allocation for tensor 6 on tile 1")});
  }
  {
    // Tile 0's failure in a later phase comes before tile 1's failure in an earlier one.
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.phases.push_back(Phase::Compute{OpId{0}, {command(1, 7, {}, "")}});
    schedule.phases.push_back(Phase::Compute{OpId{1}, {command(0, 8, {}, "")}});
    cases.push_back({"tiles before phases", schedule,
                     CompileError::memory("missing home allocation for tensor 8 on tile 0")});
  }

  log::CapturingSink sink;
  sink.install();
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto programs = test_case.schedule.lower_tile_programs(Topology::kavo());
    ASSERT_FALSE(programs.has_value());
    EXPECT_EQ(programs.error(), test_case.expected);
  }
  EXPECT_TRUE(sink.with_message("lowered per-tile programs").empty());
  log::uninstall_sink();
}

TEST(TileProgramsTest, DefaultEncoderGraphGivesEveryTileAProgram) {
  const auto graph = encoder_graph(EncoderConfig::default_config());
  ASSERT_TRUE(graph.has_value()) << graph.error();
  const auto schedule = compile(*graph, CompilerOptions::default_options());
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  const auto programs = schedule->lower_tile_programs(Topology::kavo());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  ASSERT_EQ(programs->size(), 64u);

  for (std::uint16_t tile = 0; tile < 64; ++tile) {
    SCOPED_TRACE(tile);
    const LoweredTileProgram& program = (*programs)[tile];
    EXPECT_EQ(program.tile, tile);
    // Every phase of this schedule has transfers or commands, so every tile has at least one
    // step per phase, and the steps run through the phases in order.
    std::vector<std::size_t> step_phases;
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* exchange = step.exchange()) {
        step_phases.push_back(exchange->phase);
      } else if (const auto* compute = step.compute()) {
        step_phases.push_back(compute->command.phase);
      } else {
        step_phases.push_back(step.idle_compute()->phase);
      }
    }
    std::vector<std::size_t> all_phases;
    for (std::size_t phase = 0; phase < schedule->phases.size(); ++phase) {
      all_phases.push_back(phase);
    }
    EXPECT_EQ(step_phases, all_phases);
  }
}

}  // namespace
}  // namespace zem::compiler
