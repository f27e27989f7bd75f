// The records of a compiled program (Schedule and its parts) and the options that steer compile.
// Schedules are made by compile, by the blocked matrix-product planner and by hand; lowering and
// the self-checks read, compare and print them.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"

namespace zem::exchange {
class Topology;
}

namespace zem::compiler {

struct LoweredExchangePhase;
struct LoweredTileProgram;

// The options of one compile call: the tiles it may use and two SRAM windows per tile, receive
// buffers in [exchange_base, exchange_limit) and home shares in [data_base, data_limit).
struct CompilerOptions {
  std::uint16_t tile_count = 64;
  std::uint32_t exchange_base = 0x50000;
  std::uint32_t exchange_limit = 0x58000;
  std::uint32_t data_base = 0x58000;
  std::uint32_t data_limit = 0xE0000;

  // Returns 64 tiles, a 32 KiB exchange window at 0x50000 and the data window 0x58000..0xE0000.
  static CompilerOptions default_options() { return CompilerOptions{}; }
};

// How a layout splits a tensor; every tile of a layout holds an equal share whatever the split.
enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

// Where one tensor lives: the tiles holding a share, in order.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 16;
  bool operator==(const Layout&) const = default;
};

// What selects the kernel variant of one kernel run.
struct SpecializationKey {
  std::string operation;
  std::vector<std::size_t> shape;
  std::uint8_t worker_count = 0;
  std::string role;
  std::uint32_t alignment = 0;
  bool operator==(const SpecializationKey&) const = default;
};

// One kernel run on one tile.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  SpecializationKey specialization;
  bool operator==(const KernelCommand&) const = default;
};

// One copy of one tensor share from tile to tile in an exchange phase.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  bool operator==(const Transfer&) const = default;
};

// One step of the program, which every tile takes together.
struct Phase {
  // Tiles copy data into each other's SRAM.
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  // The tiles named by the commands each run one kernel; every other tile idles.
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    bool operator==(const Compute&) const = default;
  };

  using Variant = std::variant<Exchange, Compute>;

  Phase(Exchange e) : value(std::move(e)) {}  // NOLINT: implicit by design
  Phase(Compute c) : value(std::move(c)) {}   // NOLINT

  const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* compute() const { return std::get_if<Compute>(&value); }

  bool operator==(const Phase&) const = default;

  Variant value;
};

// What a region of tile SRAM holds.
struct AllocationKind {
  // The tile's own share of a tensor.
  struct Home {
    bool operator==(const Home&) const = default;
  };
  // A receive buffer filled in the exchange phase with this index.
  struct ExchangeStaging {
    std::size_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };

  using Variant = std::variant<Home, ExchangeStaging>;

  AllocationKind(Home h) : value(h) {}             // NOLINT: implicit by design
  AllocationKind(ExchangeStaging s) : value(s) {}  // NOLINT

  bool is_home() const { return std::holds_alternative<Home>(value); }
  const ExchangeStaging* staging() const { return std::get_if<ExchangeStaging>(&value); }

  bool operator==(const AllocationKind&) const = default;

  Variant value;
};

// One region of one tile's SRAM with its phase lifetime.
struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  AllocationKind kind = AllocationKind::Home{};
  bool operator==(const Allocation&) const = default;
};

// One compiled program. The order of `allocations` matters: every look-up of a tensor region
// takes the first matching allocation.
struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  bool operator==(const Schedule&) const = default;

  // Lowers every exchange phase into timed exchange programs per tile with a cost; fails on the
  // first invalid transfer, missing allocation or exchange encoder error. The stage's entry is
  // lower_exchanges in lowering.hpp, which this forwards to.
  [[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
      const exchange::Topology& topology) const;

  // Lowers the whole schedule into one step program per tile with resolved SRAM addresses; fails
  // as lower_exchanges does or on a missing home share. The stage's entry is lower_tile_programs
  // in tile_programs.hpp, which this forwards to.
  [[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const exchange::Topology& topology) const;
};

std::ostream& operator<<(std::ostream& os, Sharding value);
std::ostream& operator<<(std::ostream& os, const Layout& value);
std::ostream& operator<<(std::ostream& os, const SpecializationKey& value);
std::ostream& operator<<(std::ostream& os, const KernelCommand& value);
std::ostream& operator<<(std::ostream& os, const Transfer& value);
std::ostream& operator<<(std::ostream& os, const Phase& value);
std::ostream& operator<<(std::ostream& os, const AllocationKind& value);
std::ostream& operator<<(std::ostream& os, const Allocation& value);
std::ostream& operator<<(std::ostream& os, const Schedule& value);

// The debug prints of the records above, which their fmt formatters write.
fmt::format_context::iterator format_record(Sharding value, fmt::format_context& ctx);
fmt::format_context::iterator format_record(const Layout& value, fmt::format_context& ctx);
fmt::format_context::iterator format_record(const SpecializationKey& value,
                                            fmt::format_context& ctx);
fmt::format_context::iterator format_record(const KernelCommand& value, fmt::format_context& ctx);
fmt::format_context::iterator format_record(const Transfer& value, fmt::format_context& ctx);
fmt::format_context::iterator format_record(const Phase& value, fmt::format_context& ctx);
fmt::format_context::iterator format_record(const AllocationKind& value, fmt::format_context& ctx);
fmt::format_context::iterator format_record(const Allocation& value, fmt::format_context& ctx);
fmt::format_context::iterator format_record(const Schedule& value, fmt::format_context& ctx);

// The fmt formatter of a compiler record: it takes no format options and writes the record's
// debug print, its format_record (found by argument-dependent look-up).
template <typename Record>
struct RecordFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const Record& value, fmt::format_context& ctx) const {
    return format_record(value, ctx);
  }
};

}  // namespace zem::compiler

template <>
struct fmt::formatter<zem::compiler::Sharding>
    : zem::compiler::RecordFormatter<zem::compiler::Sharding> {};
template <>
struct fmt::formatter<zem::compiler::Layout>
    : zem::compiler::RecordFormatter<zem::compiler::Layout> {};
template <>
struct fmt::formatter<zem::compiler::SpecializationKey>
    : zem::compiler::RecordFormatter<zem::compiler::SpecializationKey> {};
template <>
struct fmt::formatter<zem::compiler::KernelCommand>
    : zem::compiler::RecordFormatter<zem::compiler::KernelCommand> {};
template <>
struct fmt::formatter<zem::compiler::Transfer>
    : zem::compiler::RecordFormatter<zem::compiler::Transfer> {};
template <>
struct fmt::formatter<zem::compiler::Phase> : zem::compiler::RecordFormatter<zem::compiler::Phase> {
};
template <>
struct fmt::formatter<zem::compiler::AllocationKind>
    : zem::compiler::RecordFormatter<zem::compiler::AllocationKind> {};
template <>
struct fmt::formatter<zem::compiler::Allocation>
    : zem::compiler::RecordFormatter<zem::compiler::Allocation> {};
template <>
struct fmt::formatter<zem::compiler::Schedule>
    : zem::compiler::RecordFormatter<zem::compiler::Schedule> {};
