#include "checks_randomized.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "check.hpp"
#include "fixture.hpp"
#include "zem/compiler.hpp"
#include "zem/exchange.hpp"

namespace zem::selfcheck::checks {
namespace {

using compiler::LoweredExchangePhase;
using compiler::TensorId;
using compiler::Transfer;
using exchange::Topology;

// The longest program of an epoch, absent when the epoch has none; prints as None or Some(n).
struct LongestProgram {
  std::optional<std::uint64_t> cycles;
  bool operator==(const LongestProgram&) const = default;
};

std::size_t destinations_in_epochs(const LoweredExchangePhase& phase) {
  std::size_t represented = 0;
  for (const auto& epoch : phase.epochs) {
    for (const auto& group : epoch.groups) {
      represented += group.destination_tiles.size();
    }
  }
  return represented;
}

const LoweredExchangePhase& first_phase(const std::vector<LoweredExchangePhase>& lowered) {
  check_msg(!lowered.empty(), "the lowering holds no exchange phase");
  return lowered.front();
}

}  // namespace
}  // namespace zem::selfcheck::checks

template <>
struct fmt::formatter<zem::selfcheck::checks::LongestProgram> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const zem::selfcheck::checks::LongestProgram& value, fmt::format_context& ctx) const {
    if (!value.cycles) {
      return fmt::format_to(ctx.out(), "None");
    }
    return fmt::format_to(ctx.out(), "Some({})", *value.cycles);
  }
};

namespace zem::selfcheck::checks {

std::vector<Transfer> varied_transfer_graph(Rng& rng) {
  std::vector<Transfer> transfers;
  transfers.reserve(12);
  for (std::size_t tensor = 0; tensor < 12; ++tensor) {
    const std::uint16_t source = rng.u16(0, 16);
    std::uint16_t destination = rng.u16(0, 16);
    if (destination == source) {
      destination = static_cast<std::uint16_t>((destination + 1) % 16);
    }
    const std::uint32_t bytes = 4 * rng.u32_inclusive(1, 64);
    transfers.push_back(Transfer{source, destination, TensorId{tensor}, bytes});
  }
  return transfers;
}

std::vector<Transfer> random_fanout_transfers(Rng& rng) {
  std::vector<Transfer> transfers;
  for (std::size_t tensor = 0; tensor < 24; ++tensor) {
    const std::uint16_t source = rng.u16(0, 96);
    const std::uint32_t words = kFanoutWordCounts[rng.usize(0, kFanoutWordCounts.size())];
    const std::size_t fanout = rng.usize_inclusive(1, 4);
    std::vector<std::uint16_t> destinations;
    while (destinations.size() < fanout) {
      const std::uint16_t drawn = rng.u16(0, 96);
      if (drawn != source &&
          std::find(destinations.begin(), destinations.end(), drawn) == destinations.end()) {
        destinations.push_back(drawn);
      }
    }
    for (const std::uint16_t destination : destinations) {
      transfers.push_back(Transfer{source, destination, TensorId{tensor}, 4 * words});
    }
  }
  return transfers;
}

void scheduler_is_deterministic_for_varied_transfer_graphs() {
  Rng rng = Rng::with_seed(0x12345678);
  for (int case_number = 0; case_number < 64; ++case_number) {
    const std::vector<Transfer> transfers = varied_transfer_graph(rng);
    const compiler::Schedule schedule = exchange_schedule(transfers);
    const auto first = unwrap(schedule.lower_exchanges(Topology::kavo()));
    const auto second = unwrap(schedule.lower_exchanges(Topology::kavo()));
    check_eq(first, second);
    check_eq(destinations_in_epochs(first_phase(first)), transfers.size());
  }
}

void lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch() {
  std::vector<Transfer> ring;
  for (std::uint16_t tile = 0; tile < 16; ++tile) {
    ring.push_back(Transfer{tile, static_cast<std::uint16_t>((tile + 1) % 16), TensorId{tile}, 4});
  }
  const auto ring_lowered = unwrap(exchange_schedule(ring).lower_exchanges(Topology::kavo()));
  check_eq(first_phase(ring_lowered).epochs.size(), std::size_t{1});
  check_eq(first_phase(ring_lowered).cost.launches, std::uint32_t{1});

  std::vector<Transfer> all_to_all;
  for (std::uint16_t source = 0; source < 8; ++source) {
    for (std::uint16_t destination = 0; destination < 8; ++destination) {
      if (destination != source) {
        all_to_all.push_back(Transfer{source, destination, TensorId{source}, 4});
      }
    }
  }
  const auto all_lowered = unwrap(exchange_schedule(all_to_all).lower_exchanges(Topology::kavo()));
  check_eq(first_phase(all_lowered).epochs.size(), std::size_t{1});
  check_eq(first_phase(all_lowered).cost.launches, std::uint32_t{1});
  check_eq(first_phase(all_lowered).cost.payload_words, std::uint64_t{8});
}

void randomized_exchange_encoding_preserves_static_invariants() {
  const Topology topology = Topology::kavo();
  Rng rng = Rng::with_seed(0xd1b54a32d192ed03);
  for (int case_number = 0; case_number < 64; ++case_number) {
    const std::vector<Transfer> transfers = random_fanout_transfers(rng);
    // The schedule keeps the fixture's 16 tiles although the transfers reach tile 95: lowering
    // only weighs the schedule's tile count against the topology's.
    const compiler::Schedule schedule = exchange_schedule(transfers);
    const auto first = unwrap(schedule.lower_exchanges(topology));
    const auto second = unwrap(schedule.lower_exchanges(topology));
    const std::string case_message = fmt::format("case={}", case_number);
    check_eq_msg(first, second, case_message);

    const LoweredExchangePhase& phase = first_phase(first);
    check_msg(!phase.epochs.empty(),
              fmt::format("{}: the first lowered phase has no epoch", case_message));
    const auto& epoch = phase.epochs.front();
    check_eq_msg(phase.epochs.size(), std::size_t{1}, case_message);
    check_eq_msg(phase.cost.launches, std::uint32_t{1}, case_message);
    check_eq_msg(destinations_in_epochs(phase), transfers.size(), case_message);

    std::optional<std::uint64_t> longest;
    for (const auto& [tile, program] : epoch.tile_rows) {
      const std::string tile_message = fmt::format("case={} tile={}", case_number, tile);
      check_eq_msg(count_words(program, exchange::EXCHANGE_ROW_ENTRY), std::size_t{1},
                   tile_message);
      check_eq_msg(count_words(program, exchange::EXCHANGE_ROW_RETURN), std::size_t{1},
                   tile_message);
      const std::uint64_t cycles = unwrap(exchange::plan_event_cycles(program));
      check_msg(cycles <= phase.cost.estimated_cycles, tile_message);
      longest = std::max(longest.value_or(0), cycles);
    }
    check_eq_msg(LongestProgram{longest}, LongestProgram{phase.cost.estimated_cycles},
                 case_message);
  }
}

}  // namespace zem::selfcheck::checks
