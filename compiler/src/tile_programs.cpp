#include "zem/compiler/tile_programs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "compiler_internal.hpp"
#include "exchange_lowering.hpp"
#include "zem/compiler/allocation_index.hpp"
#include "zem/log.hpp"

namespace zem::compiler {
namespace {

// The commands of one compute phase grouped by tile in one pass, so that each tile reads only
// its own commands instead of scanning the phase's whole list. A tile's commands keep list
// order; commands naming tiles at or above the tile count are never reached.
class CommandsByTile {
 public:
  CommandsByTile(const std::vector<KernelCommand>& commands, std::uint16_t tile_count)
      : commands_(commands) {
    // A compiled phase has one command per tile of its output, in tile order, which needs no
    // table at all.
    dense_ = true;
    for (std::size_t i = 0; dense_ && i < commands.size(); ++i) {
      dense_ = commands[i].tile == commands.front().tile + i;
    }
    if (dense_) {
      return;
    }
    start_.assign(static_cast<std::size_t>(tile_count) + 1, 0);
    for (const KernelCommand& command : commands) {
      if (command.tile < tile_count) {
        ++start_[command.tile + 1];
      }
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      start_[tile + 1] += start_[tile];
    }
    ordered_.resize(start_[tile_count]);
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (const KernelCommand& command : commands) {
      if (command.tile < tile_count) {
        ordered_[next[command.tile]++] = &command;
      }
    }
  }

  // The number of commands of a tile below the tile count.
  std::size_t count(std::size_t tile) const {
    if (dense_) {
      return !commands_.empty() && tile >= commands_.front().tile &&
                     tile - commands_.front().tile < commands_.size()
                 ? 1
                 : 0;
    }
    return start_[tile + 1] - start_[tile];
  }

  // The tile's command number k, in list order.
  const KernelCommand& command(std::size_t tile, std::size_t k) const {
    if (dense_) {
      return commands_[tile - commands_.front().tile];
    }
    return *ordered_[start_[tile] + k];
  }

 private:
  const std::vector<KernelCommand>& commands_;
  bool dense_ = false;
  // Otherwise the commands of tile t are ordered_[start_[t]] up to ordered_[start_[t + 1]].
  std::vector<std::size_t> start_;
  std::vector<const KernelCommand*> ordered_;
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

std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const exchange::Topology& topology) {
  const AllocationIndex index(schedule.allocations);
  auto exchanges = lower_exchanges_indexed(schedule, topology, index);
  if (!exchanges) {
    return std::unexpected(std::move(exchanges.error()));
  }
  // Exchange lowering gives every exchange phase one entry, in phase order.
  auto next_exchange = exchanges->cbegin();
  std::vector<PreparedPhase> prepared(schedule.phases.size());
  for (std::size_t phase_index = 0; phase_index < schedule.phases.size(); ++phase_index) {
    const Phase& phase = schedule.phases[phase_index];
    PreparedPhase& entry = prepared[phase_index];
    if (phase.exchange() != nullptr) {
      if (next_exchange == exchanges->cend() || next_exchange->phase != phase_index) {
        // Guarded rather than trusted.
        return std::unexpected(
            CompileError::graph(fmt::format("missing lowered exchange phase {}", phase_index)));
      }
      entry.exchange = &*next_exchange++;
    } else if (const Phase::Compute* compute = phase.compute(); compute != nullptr) {
      entry.compute = compute;
      entry.by_tile.emplace(compute->commands, schedule.tile_count);
    }
  }

  std::size_t exchange_steps = 0;
  for (const PreparedPhase& entry : prepared) {
    if (entry.exchange != nullptr) {
      exchange_steps += entry.exchange->epochs.size();
    }
  }

  std::vector<LoweredTileProgram> programs;
  programs.reserve(schedule.tile_count);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    // Sized up front: growing a long step list would copy every step made so far.
    std::size_t step_count = exchange_steps;
    for (const PreparedPhase& entry : prepared) {
      if (entry.by_tile) {
        step_count += std::max<std::size_t>(entry.by_tile->count(tile), 1);
      }
    }
    programs.push_back(LoweredTileProgram{tile, {}});
    programs.back().steps.reserve(step_count);
  }

  // Tiles are lowered a block at a time, phase by phase within the block: the block's commands of
  // one phase lie together, and so do its allocations of one tensor, while every tile's steps are
  // still appended in phase order. A tile stops at its first error; the block's lowest failing
  // tile then holds the first error in tile order, since every lower tile was lowered whole.
  constexpr std::size_t kBlock = 32;
  std::vector<std::optional<CompileError>> failures;
  for (std::size_t block = 0; block < schedule.tile_count; block += kBlock) {
    const std::size_t block_end = std::min<std::size_t>(block + kBlock, schedule.tile_count);
    failures.assign(block_end - block, std::nullopt);
    for (std::size_t phase_index = 0; phase_index < prepared.size(); ++phase_index) {
      const PreparedPhase& entry = prepared[phase_index];
      for (std::size_t tile = block; tile < block_end; ++tile) {
        if (failures[tile - block]) {
          continue;
        }
        std::vector<LoweredTileStep>& steps = programs[tile].steps;
        const auto tile16 = static_cast<std::uint16_t>(tile);
        if (entry.exchange != nullptr) {
          const auto& epochs = entry.exchange->epochs;
          for (std::size_t epoch = 0; epoch < epochs.size(); ++epoch) {
            steps.emplace_back(
                LoweredTileStep::Exchange{phase_index, epoch, epochs[epoch].row_for(tile16)});
          }
          continue;
        }
        if (!entry.by_tile) {
          continue;
        }
        const CommandsByTile& commands = *entry.by_tile;
        const std::size_t count = commands.count(tile);
        if (count == 0) {
          steps.emplace_back(LoweredTileStep::IdleCompute{entry.compute->op, phase_index});
          continue;
        }
        for (std::size_t k = 0; k < count; ++k) {
          auto command = resolve_command(index, commands.command(tile, k), entry.compute->op,
                                         phase_index, tile16);
          if (!command) {
            failures[tile - block] = std::move(command.error());
            break;
          }
          steps.emplace_back(LoweredTileStep::Compute{std::move(*command)});
        }
      }
    }
    for (std::optional<CompileError>& failure : failures) {
      if (failure) {
        return std::unexpected(std::move(*failure));
      }
    }
  }

  const std::size_t tiles = programs.size();
  log::emit(kLogTarget, log::Level::Info, "lowered per-tile programs", log::field("tiles", tiles));
  return programs;
}

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
  return compiler::lower_tile_programs(*this, topology);
}

}  // namespace zem::compiler
