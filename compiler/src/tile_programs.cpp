#include "zem/compiler/tile_programs.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zem/compiler/allocation_index.hpp"
#include "zem/exchange/topology.hpp"
#include "zem/log.hpp"

namespace zem::compiler {
namespace {

// The commands of one compute phase grouped by tile in one pass, so that each tile reads only
// its own commands instead of scanning the phase's whole list. A tile's commands keep list
// order; commands naming tiles at or above the tile count are never reached.
struct CommandsByTile {
  // Commands of tile t are ordered[start[t]] up to ordered[start[t + 1]].
  std::vector<std::size_t> start;
  std::vector<const KernelCommand*> ordered;

  CommandsByTile(const std::vector<KernelCommand>& commands, std::uint16_t tile_count)
      : start(static_cast<std::size_t>(tile_count) + 1, 0) {
    for (const KernelCommand& command : commands) {
      if (command.tile < tile_count) {
        ++start[command.tile + 1];
      }
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      start[tile + 1] += start[tile];
    }
    ordered.resize(start[tile_count]);
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const KernelCommand& command : commands) {
      if (command.tile < tile_count) {
        ordered[next[command.tile]++] = &command;
      }
    }
  }
};

// What one phase of the schedule needs while tiles are walked: its lowered exchange phase, or its
// compute commands grouped by tile.
struct PreparedPhase {
  const LoweredExchangePhase* exchange = nullptr;
  const Phase::Compute* compute = nullptr;
  std::optional<CommandsByTile> by_tile;
};

std::expected<LoweredComputeCommand, CompileError> resolve_command(const AllocationIndex& index,
                                                                   const KernelCommand& command,
                                                                   OpId op, std::size_t phase,
                                                                   std::uint16_t tile) {
  // The output's home share is looked up first, so a missing output share is reported before
  // any missing input share.
  const auto output_address = index.home_address(command.output, tile);
  if (!output_address) {
    return std::unexpected(output_address.error());
  }
  std::vector<std::uint32_t> input_addresses;
  input_addresses.reserve(command.inputs.size());
  for (const TensorId input : command.inputs) {
    const auto address = index.compute_input_address(input, tile, phase);
    if (!address) {
      return std::unexpected(address.error());
    }
    input_addresses.push_back(*address);
  }
  return LoweredComputeCommand{op, phase, *output_address, std::move(input_addresses),
                               command.specialization};
}

}  // namespace

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
  auto exchanges = lower_exchanges(topology);
  if (!exchanges) {
    return std::unexpected(std::move(exchanges.error()));
  }
  std::unordered_map<std::size_t, const LoweredExchangePhase*> lowered_by_phase;
  lowered_by_phase.reserve(exchanges->size());
  for (const LoweredExchangePhase& lowered : *exchanges) {
    lowered_by_phase.emplace(lowered.phase, &lowered);
  }
  const AllocationIndex index(allocations);

  std::vector<PreparedPhase> prepared(phases.size());
  for (std::size_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    const Phase& phase = phases[phase_index];
    PreparedPhase& entry = prepared[phase_index];
    if (phase.exchange() != nullptr) {
      const auto found = lowered_by_phase.find(phase_index);
      if (found == lowered_by_phase.end()) {
        // Exchange lowering gives every exchange phase an entry; guard rather than trust it.
        return std::unexpected(
            CompileError::graph(fmt::format("missing lowered exchange phase {}", phase_index)));
      }
      entry.exchange = found->second;
    } else if (const Phase::Compute* compute = phase.compute(); compute != nullptr) {
      entry.compute = compute;
      entry.by_tile.emplace(compute->commands, tile_count);
    }
  }

  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    std::vector<LoweredTileStep> steps;
    for (std::size_t phase_index = 0; phase_index < prepared.size(); ++phase_index) {
      const PreparedPhase& entry = prepared[phase_index];
      if (entry.exchange != nullptr) {
        const auto& epochs = entry.exchange->epochs;
        for (std::size_t epoch = 0; epoch < epochs.size(); ++epoch) {
          steps.emplace_back(
              LoweredTileStep::Exchange{phase_index, epoch, epochs[epoch].row_for(tile)});
        }
        continue;
      }
      if (!entry.by_tile) {
        continue;
      }
      const CommandsByTile& commands = *entry.by_tile;
      const std::size_t first = commands.start[tile];
      const std::size_t last = commands.start[tile + 1];
      if (first == last) {
        steps.emplace_back(LoweredTileStep::IdleCompute{entry.compute->op, phase_index});
        continue;
      }
      for (std::size_t position = first; position < last; ++position) {
        auto command = resolve_command(index, *commands.ordered[position], entry.compute->op,
                                       phase_index, tile);
        if (!command) {
          return std::unexpected(std::move(command.error()));
        }
        steps.emplace_back(LoweredTileStep::Compute{std::move(*command)});
      }
    }
    programs.push_back(LoweredTileProgram{tile, std::move(steps)});
  }

  const std::size_t tiles = programs.size();
  log::emit("zem_compiler", log::Level::Info, "lowered per-tile programs",
            log::field("tiles", tiles));
  return programs;
}

}  // namespace zem::compiler
