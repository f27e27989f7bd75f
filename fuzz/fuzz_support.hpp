// Shared pieces of the fuzz targets: a reader that turns fuzzer bytes into bounded structured
// values, a property check that traps, and the properties that every successful compile and
// lowering must show whatever its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zem/compiler.hpp"
#include "zem/exchange.hpp"

namespace zem::fuzz {

// Reads little-endian values off the fuzzer's bytes; once the bytes run out every read gives 0,
// so any prefix of an input still decodes.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }

  std::uint8_t u8() { return offset_ < size_ ? data_[offset_++] : 0; }
  // The low part is read into a local before the high part: the operands of `|` are unsequenced,
  // so reading both inside one expression would let the compiler pick the byte order, and the
  // saved corpora rely on low-first.
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    const std::uint16_t high = u8();
    return static_cast<std::uint16_t>(low | (high << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    const std::uint32_t high = u16();
    return low | (high << 16);
  }
  std::uint64_t u64() {
    const std::uint64_t low = u32();
    const std::uint64_t high = u32();
    return low | (high << 32);
  }
  bool boolean() { return (u8() & 1) != 0; }

  // A value in [0, bound] (bound included).
  std::uint32_t below_or(std::uint32_t bound) {
    if (bound == 0) {
      return 0;
    }
    const std::uint32_t raw = bound < 0x100 ? u8() : (bound < 0x10000 ? u16() : u32());
    return static_cast<std::uint32_t>(raw % (std::uint64_t{bound} + 1));
  }

  // Mostly a small value in [0, small], sometimes any 16-bit value: tiles and counts that usually
  // meet each other but also reach far outside every sensible range.
  std::uint16_t tile(std::uint16_t small) {
    const std::uint8_t selector = u8();
    if (selector < 0xE0) {
      return static_cast<std::uint16_t>(below_or(small));
    }
    if (selector < 0xF0) {
      return static_cast<std::uint16_t>(1400 + below_or(150));  // around the board's edge
    }
    return u16();
  }

  // A machine word that is usually small but sometimes lands on the edges of its range.
  std::size_t machine_word(std::size_t small) {
    const std::uint8_t selector = u8();
    switch (selector & 0x0F) {
      case 0x0F:
        return SIZE_MAX - below_or(3);
      case 0x0E:
        return std::size_t{1} << (32 + below_or(31) % 32);
      case 0x0D:
        return u64();
      default:
        return below_or(static_cast<std::uint32_t>(small));
    }
  }

  // A 32-bit value drawn from the neighbourhood of the given interesting values, or any value.
  std::uint32_t near(std::span<const std::uint32_t> anchors, std::uint32_t spread) {
    const std::uint8_t selector = u8();
    if (selector >= 0xF0 || anchors.empty()) {
      return u32();
    }
    const std::uint32_t anchor = anchors[selector % anchors.size()];
    const std::uint32_t offset = below_or(spread);
    return (selector & 0x10) != 0 ? anchor - offset : anchor + offset;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// The board every target lowers for, built once: building it per input would dominate the run.
inline const exchange::Topology& topology() {
  static const exchange::Topology kavo = exchange::Topology::kavo();
  return kavo;
}

// Reports the violated property and stops the process so that the fuzzer records the input.
[[noreturn]] inline void property_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, condition);
  std::fflush(stderr);
  __builtin_trap();
}

#define ZEM_FUZZ_REQUIRE(condition)                                 \
  do {                                                              \
    if (!(condition)) {                                             \
      ::zem::fuzz::property_failed(#condition, __FILE__, __LINE__); \
    }                                                               \
  } while (false)

// Counts the words of a program equal to `word`.
inline std::size_t count_word(std::span<const std::uint32_t> words, std::uint32_t word) {
  std::size_t count = 0;
  for (std::uint32_t w : words) {
    count += w == word ? 1 : 0;
  }
  return count;
}

// Live allocations of one tile never share a byte. Lifetimes count both ends, as the SRAM planner
// and the blocked planner give them; a lifetime whose end lies before its start still holds its
// first phase.
inline void check_no_shared_bytes(std::span<const compiler::Allocation> allocations) {
  std::map<std::uint16_t, std::vector<const compiler::Allocation*>> by_tile;
  for (const compiler::Allocation& allocation : allocations) {
    by_tile[allocation.tile].push_back(&allocation);
  }
  for (const auto& [tile, list] : by_tile) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        const compiler::Allocation& a = *list[i];
        const compiler::Allocation& b = *list[j];
        const std::size_t a_end = a.live_until < a.live_from ? a.live_from : a.live_until;
        const std::size_t b_end = b.live_until < b.live_from ? b.live_from : b.live_until;
        const bool co_live = a.live_from <= b_end && b.live_from <= a_end;
        const bool bytes_meet = std::uint64_t{a.address} < std::uint64_t{b.address} + b.size &&
                                std::uint64_t{b.address} < std::uint64_t{a.address} + a.size;
        ZEM_FUZZ_REQUIRE(!(co_live && bytes_meet));
      }
    }
  }
}

// What every successful exchange lowering shows: one entry per exchange phase in phase order; an
// epoch exactly when the phase has transfers; well-formed groups; and every tile program of an
// epoch opened by one entry word, closed by one return word and lasting exactly the horizon,
// which is the latest end of any group row.
inline void check_lowered_exchanges(const compiler::Schedule& schedule,
                                    std::span<const compiler::LoweredExchangePhase> lowered) {
  std::size_t next = 0;
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    const compiler::Phase::Exchange* exchange = schedule.phases[index].exchange();
    if (exchange == nullptr) {
      continue;
    }
    ZEM_FUZZ_REQUIRE(next < lowered.size());
    const compiler::LoweredExchangePhase& phase = lowered[next++];
    ZEM_FUZZ_REQUIRE(phase.phase == index);
    if (exchange->transfers.empty()) {
      ZEM_FUZZ_REQUIRE(phase.epochs.empty());
      ZEM_FUZZ_REQUIRE(phase.cost == compiler::ExchangeCost{});
      continue;
    }
    ZEM_FUZZ_REQUIRE(phase.epochs.size() == 1);
    const compiler::LoweredExchangeEpoch& epoch = phase.epochs.front();
    ZEM_FUZZ_REQUIRE(epoch.cost == phase.cost);
    ZEM_FUZZ_REQUIRE(epoch.cost.launches == 1);
    ZEM_FUZZ_REQUIRE(!epoch.groups.empty());

    std::uint64_t payload = 0;
    std::uint64_t latest_row_end = 0;
    std::size_t transfers_covered = 0;
    std::map<std::uint16_t, bool> roles;
    for (const compiler::LoweredExchangeGroup& group : epoch.groups) {
      ZEM_FUZZ_REQUIRE(group.bytes != 0 && group.bytes % 4 == 0);
      ZEM_FUZZ_REQUIRE(group.bytes / 4 <= exchange::MAX_TRANSFER_WORDS);
      ZEM_FUZZ_REQUIRE(group.addressing == compiler::ExchangeAddressing::Absolute);
      ZEM_FUZZ_REQUIRE(!group.destination_tiles.empty());
      ZEM_FUZZ_REQUIRE(group.receivers.size() == group.destination_tiles.size());
      for (std::size_t d = 0; d < group.destination_tiles.size(); ++d) {
        ZEM_FUZZ_REQUIRE(group.destination_tiles[d] != group.source_tile);
        ZEM_FUZZ_REQUIRE(d == 0 || group.destination_tiles[d - 1] < group.destination_tiles[d]);
        roles[group.destination_tiles[d]] = true;
      }
      roles[group.source_tile] = true;
      transfers_covered += group.destination_tiles.size();
      payload += group.bytes / 4;
      const auto sender_cycles = exchange::plan_event_cycles(group.sender);
      ZEM_FUZZ_REQUIRE(sender_cycles.has_value());
      latest_row_end = std::max<std::uint64_t>(latest_row_end, *sender_cycles);
      for (const exchange::ExchangeRow& row : group.receivers) {
        const auto cycles = exchange::plan_event_cycles(row);
        ZEM_FUZZ_REQUIRE(cycles.has_value());
        latest_row_end = std::max<std::uint64_t>(latest_row_end, *cycles);
      }
    }
    ZEM_FUZZ_REQUIRE(transfers_covered == exchange->transfers.size());
    ZEM_FUZZ_REQUIRE(epoch.cost.payload_words == payload);
    ZEM_FUZZ_REQUIRE(epoch.cost.estimated_cycles == latest_row_end);
    ZEM_FUZZ_REQUIRE(epoch.tile_rows.size() == roles.size());
    for (const auto& [tile, program] : epoch.tile_rows) {
      ZEM_FUZZ_REQUIRE(roles.contains(tile));
      ZEM_FUZZ_REQUIRE(program.size() >= 2);
      ZEM_FUZZ_REQUIRE(program.front() == exchange::EXCHANGE_ROW_ENTRY);
      ZEM_FUZZ_REQUIRE(program.back() == exchange::EXCHANGE_ROW_RETURN);
      ZEM_FUZZ_REQUIRE(count_word(program, exchange::EXCHANGE_ROW_ENTRY) == 1);
      ZEM_FUZZ_REQUIRE(count_word(program, exchange::EXCHANGE_ROW_RETURN) == 1);
      const auto cycles = exchange::plan_event_cycles(program);
      ZEM_FUZZ_REQUIRE(cycles.has_value());
      ZEM_FUZZ_REQUIRE(*cycles == epoch.cost.estimated_cycles);
      ZEM_FUZZ_REQUIRE(epoch.row_for(tile) == program);
    }
  }
  ZEM_FUZZ_REQUIRE(next == lowered.size());
}

// What every successful tile-program lowering shows, given the exchange lowering of the same
// schedule: one program per tile in order, and per tile one exchange step per epoch and one step
// per own command (or one idle step) per compute phase, in phase order.
inline void check_tile_programs(const compiler::Schedule& schedule,
                                std::span<const compiler::LoweredExchangePhase> lowered,
                                std::span<const compiler::LoweredTileProgram> programs) {
  ZEM_FUZZ_REQUIRE(programs.size() == schedule.tile_count);
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    const compiler::LoweredTileProgram& program = programs[tile];
    ZEM_FUZZ_REQUIRE(program.tile == tile);
    std::size_t step = 0;
    std::size_t next_exchange = 0;
    for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
      const compiler::Phase& phase = schedule.phases[index];
      if (phase.exchange() != nullptr) {
        const compiler::LoweredExchangePhase& lowered_phase = lowered[next_exchange++];
        for (std::size_t e = 0; e < lowered_phase.epochs.size(); ++e) {
          ZEM_FUZZ_REQUIRE(step < program.steps.size());
          const auto* exchange_step = program.steps[step++].exchange();
          ZEM_FUZZ_REQUIRE(exchange_step != nullptr);
          ZEM_FUZZ_REQUIRE(exchange_step->phase == index && exchange_step->epoch == e);
          ZEM_FUZZ_REQUIRE(exchange_step->row ==
                           lowered_phase.epochs[e].row_for(static_cast<std::uint16_t>(tile)));
        }
        continue;
      }
      const compiler::Phase::Compute& compute = *phase.compute();
      std::size_t own = 0;
      for (const compiler::KernelCommand& command : compute.commands) {
        if (command.tile != tile) {
          continue;
        }
        ++own;
        ZEM_FUZZ_REQUIRE(step < program.steps.size());
        const auto* compute_step = program.steps[step++].compute();
        ZEM_FUZZ_REQUIRE(compute_step != nullptr);
        ZEM_FUZZ_REQUIRE(compute_step->command.phase == index);
        ZEM_FUZZ_REQUIRE(compute_step->command.op == compute.op);
        ZEM_FUZZ_REQUIRE(compute_step->command.input_addresses.size() == command.inputs.size());
        ZEM_FUZZ_REQUIRE(compute_step->command.specialization == command.specialization);
      }
      if (own == 0) {
        ZEM_FUZZ_REQUIRE(step < program.steps.size());
        const auto* idle = program.steps[step++].idle_compute();
        ZEM_FUZZ_REQUIRE(idle != nullptr);
        ZEM_FUZZ_REQUIRE(idle->phase == index && idle->op == compute.op);
      }
    }
    ZEM_FUZZ_REQUIRE(step == program.steps.size());
  }
}

// Lowers a schedule both ways and checks every property of a success; the two lowerings must
// agree on failure, and lowering twice must give equal results.
inline void lower_and_check(const compiler::Schedule& schedule,
                            const exchange::Topology& topology) {
  const auto lowered = schedule.lower_exchanges(topology);
  const auto programs = schedule.lower_tile_programs(topology);
  if (!lowered) {
    ZEM_FUZZ_REQUIRE(!programs.has_value());
    ZEM_FUZZ_REQUIRE(programs.error() == lowered.error());
    return;
  }
  check_lowered_exchanges(schedule, *lowered);
  const auto again = schedule.lower_exchanges(topology);
  ZEM_FUZZ_REQUIRE(again.has_value() && *again == *lowered);
  if (!programs) {
    // Only a missing home share can stop tile-program lowering after the exchanges lowered.
    ZEM_FUZZ_REQUIRE(programs.error().is<compiler::CompileError::Memory>());
    return;
  }
  check_tile_programs(schedule, *lowered, *programs);
}

}  // namespace zem::fuzz
