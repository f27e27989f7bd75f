// The records in which schedule lowering hands back its results: lowered exchange phases with
// their epochs, groups, per-tile exchange programs and cost (from Schedule::lower_exchanges), and
// per-tile step programs with resolved SRAM addresses (from Schedule::lower_tile_programs).
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <variant>
#include <vector>

#include "zem/compiler/graph.hpp"
#include "zem/compiler/schedule.hpp"
#include "zem/exchange/words.hpp"

namespace zem::compiler {

using exchange::ExchangeRow;

// The row handed to a tile that has no role in an epoch. None of its words is timed, so it lasts
// zero cycles; its first word is deliberately not the row entry word, so no program builder
// accepts it.
inline constexpr ExchangeRow INACTIVE_ROW = {0x40C00000u, 0x41800001u, 0x43A00000u, 0u, 0u,
                                             0u,          0u,          0u,          0u};

// How a group's rows address SRAM; lowering always produces Absolute.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

// One tile sending the same bytes of one tensor to one or more tiles, with its patched rows.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  // Ascending, without repeats, never the source tile.
  std::vector<std::uint16_t> destination_tiles;
  TensorId tensor;
  // A positive multiple of 4; every destination receives this many bytes.
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  ExchangeRow sender{};
  // One row per destination, in the order of destination_tiles.
  std::vector<ExchangeRow> receivers;

  bool operator==(const LoweredExchangeGroup&) const = default;
};

// The cost of one epoch or of one lowered phase.
struct ExchangeCost {
  std::uint32_t launches = 0;
  // The epoch's horizon: every tile program of the epoch lasts exactly this long.
  std::uint64_t estimated_cycles = 0;
  // Each group's words counted once, whatever its number of destinations.
  std::uint64_t payload_words = 0;

  bool operator==(const ExchangeCost&) const = default;
};

// One launch of the exchange fabric.
struct LoweredExchangeEpoch {
  // In the order in which they were placed on the epoch's timeline.
  std::vector<LoweredExchangeGroup> groups;
  // The finished exchange program of every tile that sends or receives in the epoch.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;

  // Returns a copy of the tile's exchange program, or the inactive row for a tile without one;
  // never fails.
  [[nodiscard]] std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};

// The lowering of one exchange phase: no epoch when it has no transfers, else exactly one.
struct LoweredExchangePhase {
  std::size_t phase = 0;
  std::vector<LoweredExchangeEpoch> epochs;
  ExchangeCost cost;

  bool operator==(const LoweredExchangePhase&) const = default;
};

// One kernel run with every tensor resolved to an SRAM byte address.
struct LoweredComputeCommand {
  OpId op;
  std::size_t phase = 0;
  std::uint32_t output_address = 0;
  // One per kernel input, in the command's input order.
  std::vector<std::uint32_t> input_addresses;
  SpecializationKey specialization;
};

// What one tile does in one step of the schedule.
struct LoweredTileStep {
  // The tile's part in one epoch of an exchange phase (its program, or the inactive row).
  struct Exchange {
    std::size_t phase = 0;
    std::size_t epoch = 0;
    std::vector<std::uint32_t> row;
  };
  // One kernel run on the tile.
  struct Compute {
    LoweredComputeCommand command;
  };
  // The tile runs nothing in this compute phase.
  struct IdleCompute {
    OpId op;
    std::size_t phase = 0;
  };

  using Variant = std::variant<Exchange, Compute, IdleCompute>;

  LoweredTileStep(Exchange e) : value(std::move(e)) {}     // NOLINT: implicit by design
  LoweredTileStep(Compute c) : value(std::move(c)) {}      // NOLINT
  LoweredTileStep(IdleCompute i) : value(std::move(i)) {}  // NOLINT

  const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* compute() const { return std::get_if<Compute>(&value); }
  const IdleCompute* idle_compute() const { return std::get_if<IdleCompute>(&value); }

  Variant value;
};

// The step program of one tile over the whole schedule, phase by phase.
struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;
};

std::ostream& operator<<(std::ostream& os, ExchangeAddressing value);
std::ostream& operator<<(std::ostream& os, const LoweredExchangeGroup& value);
std::ostream& operator<<(std::ostream& os, const ExchangeCost& value);
std::ostream& operator<<(std::ostream& os, const LoweredExchangeEpoch& value);
std::ostream& operator<<(std::ostream& os, const LoweredExchangePhase& value);

// The debug prints of the records above, which their fmt formatters (RecordFormatter) write.
fmt::format_context::iterator format_record(ExchangeAddressing value, fmt::format_context& ctx);
fmt::format_context::iterator format_record(const LoweredExchangeGroup& value,
                                            fmt::format_context& ctx);
fmt::format_context::iterator format_record(const ExchangeCost& value, fmt::format_context& ctx);
fmt::format_context::iterator format_record(const LoweredExchangeEpoch& value,
                                            fmt::format_context& ctx);
fmt::format_context::iterator format_record(const LoweredExchangePhase& value,
                                            fmt::format_context& ctx);

}  // namespace zem::compiler

template <>
struct fmt::formatter<zem::compiler::ExchangeAddressing>
    : zem::compiler::RecordFormatter<zem::compiler::ExchangeAddressing> {};
template <>
struct fmt::formatter<zem::compiler::LoweredExchangeGroup>
    : zem::compiler::RecordFormatter<zem::compiler::LoweredExchangeGroup> {};
template <>
struct fmt::formatter<zem::compiler::ExchangeCost>
    : zem::compiler::RecordFormatter<zem::compiler::ExchangeCost> {};
template <>
struct fmt::formatter<zem::compiler::LoweredExchangeEpoch>
    : zem::compiler::RecordFormatter<zem::compiler::LoweredExchangeEpoch> {};
template <>
struct fmt::formatter<zem::compiler::LoweredExchangePhase>
    : zem::compiler::RecordFormatter<zem::compiler::LoweredExchangePhase> {};
