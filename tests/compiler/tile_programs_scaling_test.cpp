// Tile-program lowering groups every compute phase's commands by tile once and lowers the tiles a
// block at a time; these tests hold it to the literal algorithm, in which every tile scans every
// phase's whole command list and looks its addresses up by scanning the allocation list, on many
// random schedules, failing ones included, and on a compiled encoder layer.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "support/literal_lookup.hpp"
#include "support/split_mix.hpp"
#include "zem/compiler/compile.hpp"
#include "zem/compiler/encoder.hpp"
#include "zem/compiler/tile_programs.hpp"
#include "zem/exchange/topology.hpp"

namespace zem::compiler {
namespace {

using exchange::Topology;
using test_support::literal_home;
using test_support::literal_input;
using test_support::SplitMix;

// Tile by tile, phase by phase, every command of the phase's list looked at for every tile.
std::expected<std::vector<LoweredTileProgram>, CompileError> literal_lower_tile_programs(
    const Schedule& schedule, const Topology& topology) {
  auto exchanges = schedule.lower_exchanges(topology);
  if (!exchanges) {
    return std::unexpected(exchanges.error());
  }
  std::vector<LoweredTileProgram> programs;
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    LoweredTileProgram program{tile, {}};
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      if (schedule.phases[p].exchange() != nullptr) {
        for (const LoweredExchangePhase& lowered : *exchanges) {
          if (lowered.phase != p) {
            continue;
          }
          for (std::size_t epoch = 0; epoch < lowered.epochs.size(); ++epoch) {
            program.steps.emplace_back(
                LoweredTileStep::Exchange{p, epoch, lowered.epochs[epoch].row_for(tile)});
          }
        }
        continue;
      }
      const Phase::Compute& compute = *schedule.phases[p].compute();
      bool any = false;
      for (const KernelCommand& command : compute.commands) {
        if (command.tile != tile) {
          continue;
        }
        any = true;
        auto output = literal_home(schedule.allocations, command.output, tile);
        if (!output) {
          return std::unexpected(output.error());
        }
        LoweredComputeCommand lowered{compute.op, p, *output, {}, command.specialization};
        for (const TensorId input : command.inputs) {
          auto address = literal_input(schedule.allocations, input, tile, p);
          if (!address) {
            return std::unexpected(address.error());
          }
          lowered.input_addresses.push_back(*address);
        }
        program.steps.emplace_back(LoweredTileStep::Compute{std::move(lowered)});
      }
      if (!any) {
        program.steps.emplace_back(LoweredTileStep::IdleCompute{compute.op, p});
      }
    }
    programs.push_back(std::move(program));
  }
  return programs;
}

void expect_same_step(const LoweredTileStep& actual, const LoweredTileStep& expected) {
  ASSERT_EQ(actual.value.index(), expected.value.index());
  if (const auto* exchange = actual.exchange()) {
    EXPECT_EQ(exchange->phase, expected.exchange()->phase);
    EXPECT_EQ(exchange->epoch, expected.exchange()->epoch);
    EXPECT_EQ(exchange->row, expected.exchange()->row);
  } else if (const auto* compute = actual.compute()) {
    const LoweredComputeCommand& a = compute->command;
    const LoweredComputeCommand& e = expected.compute()->command;
    EXPECT_EQ(a.op, e.op);
    EXPECT_EQ(a.phase, e.phase);
    EXPECT_EQ(a.output_address, e.output_address);
    EXPECT_EQ(a.input_addresses, e.input_addresses);
    EXPECT_EQ(a.specialization, e.specialization);
  } else {
    EXPECT_EQ(actual.idle_compute()->op, expected.idle_compute()->op);
    EXPECT_EQ(actual.idle_compute()->phase, expected.idle_compute()->phase);
  }
}

void expect_same_lowering(const Schedule& schedule, const Topology& topology) {
  const auto actual = schedule.lower_tile_programs(topology);
  const auto expected = literal_lower_tile_programs(schedule, topology);
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!actual) {
    EXPECT_EQ(actual.error(), expected.error());
    return;
  }
  ASSERT_EQ(actual->size(), expected->size());
  for (std::size_t t = 0; t < actual->size(); ++t) {
    SCOPED_TRACE(::testing::Message() << "tile " << t);
    const LoweredTileProgram& a = (*actual)[t];
    const LoweredTileProgram& e = (*expected)[t];
    ASSERT_EQ(a.tile, e.tile);
    ASSERT_EQ(a.steps.size(), e.steps.size());
    for (std::size_t s = 0; s < a.steps.size(); ++s) {
      SCOPED_TRACE(::testing::Message() << "step " << s);
      expect_same_step(a.steps[s], e.steps[s]);
    }
  }
}

// A schedule of up to 100 tiles, which spans several of the blocks that tiles are lowered in:
// compute phases whose commands come in tile order, one per tile, or in any order, several per
// tile and some beyond the tile count; exchange phases whose receive buffers feed the following
// compute phase; and, when `complete` is false, some home shares missing so that the first
// failure in tile order has to be found.
Schedule random_schedule(SplitMix& rng, bool complete) {
  constexpr std::size_t kTensors = 8;
  Schedule schedule;
  schedule.tile_count = static_cast<std::uint16_t>(rng.below(101));
  const std::size_t tiles = schedule.tile_count + 4;
  std::size_t next_exchange_tensor = 100;
  const std::size_t phase_count = 1 + rng.below(6);
  for (std::size_t p = 0; p < phase_count; ++p) {
    if (rng.below(4) == 0) {
      Phase::Exchange exchange;
      const std::size_t transfers = rng.below(4);
      for (std::size_t i = 0; i < transfers && tiles > 1; ++i) {
        const TensorId tensor{next_exchange_tensor++};
        const auto source = static_cast<std::uint16_t>(rng.below(tiles));
        const auto destination =
            static_cast<std::uint16_t>((source + 1 + rng.below(tiles - 1)) % tiles);
        exchange.transfers.push_back(Transfer{source, destination, tensor, 64});
        schedule.allocations.push_back(
            Allocation{tensor, source, 0x62000, 64, 0, p + 1, AllocationKind::Home{}});
        schedule.allocations.push_back(Allocation{tensor, destination, 0x52000, 64, p, p + 1,
                                                  AllocationKind::ExchangeStaging{p}});
      }
      schedule.phases.emplace_back(std::move(exchange));
      continue;
    }
    Phase::Compute compute{OpId{p}, {}};
    const bool in_order = rng.below(2) == 0;
    const std::size_t commands = in_order ? rng.below(tiles) : rng.below(2 * tiles);
    const std::size_t first_tile = rng.below(3);
    for (std::size_t c = 0; c < commands; ++c) {
      const auto tile = static_cast<std::uint16_t>(in_order ? first_tile + c : rng.below(tiles));
      KernelCommand command{tile, TensorId{rng.below(kTensors)}, {}, {}};
      const std::size_t inputs = rng.below(4);
      for (std::size_t i = 0; i < inputs; ++i) {
        command.inputs.push_back(TensorId{rng.below(kTensors)});
      }
      command.specialization = SpecializationKey{"op" + std::to_string(rng.below(3)),
                                                 {rng.below(9), 4},
                                                 6,
                                                 c + 1 == commands ? "tail" : "body",
                                                 16};
      compute.commands.push_back(std::move(command));
    }
    schedule.phases.emplace_back(std::move(compute));
  }
  // Missing shares start at a random tile, so that the first failure may lie in any block.
  const std::size_t first_gap = rng.below(tiles);
  for (std::size_t tensor = 0; tensor < kTensors; ++tensor) {
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      if (complete || tile < first_gap || rng.below(20) != 0) {
        schedule.allocations.push_back(
            Allocation{TensorId{tensor}, static_cast<std::uint16_t>(tile),
                       static_cast<std::uint32_t>(0x58000 + 0x400 * tensor), 64, 0, phase_count,
                       AllocationKind::Home{}});
      }
      if (rng.below(6) == 0) {
        schedule.allocations.push_back(
            Allocation{TensorId{tensor}, static_cast<std::uint16_t>(tile),
                       static_cast<std::uint32_t>(0x50000 + 0x100 * tensor), 64, 0,
                       rng.below(phase_count + 1), AllocationKind::ExchangeStaging{0}});
      }
    }
  }
  return schedule;
}

TEST(TileProgramsScaling, RandomSchedulesMatchTheLiteralLowering) {
  const Topology topology = Topology::kavo();
  SplitMix rng(0x711e5ull);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    expect_same_lowering(random_schedule(rng, trial % 2 == 0), topology);
  }
}

TEST(TileProgramsScaling, CompiledEncoderLayerMatchesTheLiteralLowering) {
  const Topology topology = Topology::kavo();
  const auto graph = encoder_graph(EncoderConfig{128, 256, 4, 1024});
  ASSERT_TRUE(graph.has_value());
  CompilerOptions options;
  options.tile_count = 1472;
  const auto schedule = compile(*graph, options);
  ASSERT_TRUE(schedule.has_value());
  expect_same_lowering(*schedule, topology);
}

}  // namespace
}  // namespace zem::compiler
