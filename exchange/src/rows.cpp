// The row builders of Topology: both time the sender's send against each receiver's reception
// through the fabric's timing model, from cycle 0 of the exchange.
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "timing_internal.hpp"
#include "words_internal.hpp"
#include "zem/exchange/topology.hpp"
#include "zem/log.hpp"

namespace zem::exchange {
namespace {

constexpr std::string_view kLogTarget = "zem_exchange";

// Above every physical tile of the board preset: marks an XPIC delay word that names no sender.
constexpr std::uint32_t kNoSenderMarker = 0x640;
// Every point-to-point receiver waits this long (field value, so 113 cycles) before receiving;
// the sender's delay absorbs the mux time instead.
constexpr std::uint32_t kPointReceiveWait = 112;
// The largest cycle an XPIC delay word's 12-bit field can hold.
constexpr std::uint32_t kLargestMulticastCycle = 0xFFF;

// The sender row of a send starting at cycle `sender_delay` + 1 (-1: no delay word before it).
std::expected<ExchangeRow, ExchangeError> sender_row(std::int32_t sender_delay, std::uint32_t count,
                                                     std::uint32_t send_direction,
                                                     std::uint32_t continuation_direction) {
  ExchangeRow row{};
  std::size_t next = 0;
  row[next++] = EXCHANGE_ROW_ENTRY;
  if (sender_delay >= 0) {
    row[next++] = delay(static_cast<std::uint32_t>(sender_delay));
  }
  const auto send = encode_send(std::min(count, 64u) - 1, send_direction, 0);
  if (!send) {
    return std::unexpected(send.error());
  }
  row[next++] = *send;
  if (count > 64) {
    row[next++] = send_off(count - 65, continuation_direction, 0);
  }
  // Stretches a short send so that every sender row lasts at least 6 cycles.
  const std::int64_t trailing_delay =
      4 - static_cast<std::int64_t>(sender_delay) - static_cast<std::int64_t>(count);
  if (trailing_delay >= 0) {
    row[next++] = delay(static_cast<std::uint32_t>(trailing_delay));
  }
  row[next++] = EXCHANGE_ROW_RETURN;
  return row;
}

// The receiver row that waits `first_a` + 1 cycles, then receives `count` words at `pic_c`.
// Only a multicast has its own layout for a single word; a point receiver takes the general one.
ExchangeRow receiver_row(std::uint32_t first_a, std::uint32_t first_c, std::uint32_t pic_c,
                         std::uint32_t receiver_phase, std::uint32_t count,
                         bool single_word_layout) {
  ExchangeRow row{};
  row[0] = EXCHANGE_ROW_ENTRY;
  row[1] = delay_xpic(first_a, 0, first_c);
  if (count == 1 && single_word_layout) {
    row[2] = delay_pic(receiver_phase + 51, 0, pic_c);
    row[3] = delay(5);
    row[4] = EXCHANGE_ROW_RETURN;
  } else if (count <= 51) {
    row[2] = delay_xpic(count - 1, 0, kNoSenderMarker);
    row[3] = delay_pic(51 - count + receiver_phase, 0, pic_c);
    row[4] = delay(count + 4);
    row[5] = EXCHANGE_ROW_RETURN;
  } else if (count == 52) {
    row[2] = delay_pic(receiver_phase + 50, 0, pic_c);
    row[3] = delay_xpic(0, 0, kNoSenderMarker);
    row[4] = delay(56);
    row[5] = EXCHANGE_ROW_RETURN;
  } else {
    row[2] = delay_pic(receiver_phase + 51, 0, pic_c);
    row[3] = delay_xpic(count - 53, 0, kNoSenderMarker);
    row[4] = delay(56);
    row[5] = EXCHANGE_ROW_RETURN;
  }
  return row;
}

// Twice the receiver's row on the board.
std::uint32_t receiver_phase_of(std::uint32_t receiver_physical) {
  return (receiver_physical >> 6) * 2;
}

}  // namespace

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) {
    return std::unexpected(valid.error());
  }
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError::DuplicateTile{});
  }
  const auto sender_tile = physical(sender_logical);
  if (!sender_tile) {
    return std::unexpected(sender_tile.error());
  }
  const auto receiver_tile = physical(receiver_logical);
  if (!receiver_tile) {
    return std::unexpected(receiver_tile.error());
  }
  const std::uint32_t sender = *sender_tile;
  const std::uint32_t receiver = *receiver_tile;

  const std::uint32_t send_direction = direction(sender, receiver);
  const std::int32_t mux_time = time_to_mux(sender, receiver);
  const std::uint32_t receiver_phase = receiver_phase_of(receiver);
  const std::int32_t sender_delay = 111 - mux_time;
  if (sender_delay < -1 || sender_delay > 0x7FFFF) {
    return std::unexpected(ExchangeError::Schedule{"sender delay"});
  }

  Plan plan;
  auto sender_words = sender_row(sender_delay, count, send_direction, send_direction);
  if (!sender_words) {
    return std::unexpected(sender_words.error());
  }
  plan.sender = *sender_words;

  const ExchangeRow receiver_words =
      receiver_row(kPointReceiveWait, 0, 0, receiver_phase, count, false);
  // Word 0 names the word that takes the sender's physical tile; the receiver row follows it.
  plan.receiver[0] = 1;
  std::copy_n(receiver_words.begin(), 7, plan.receiver.begin() + 1);

  log::emit(kLogTarget, log::Level::Debug, "assembled point-to-point exchange",
            log::field("sender_logical", sender_logical),
            log::field("receiver_logical", receiver_logical), log::field("count", count));
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
    std::uint32_t count, std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) {
    return std::unexpected(valid.error());
  }
  const auto sender_tile = physical(sender_logical);
  if (!sender_tile) {
    return std::unexpected(sender_tile.error());
  }
  const std::uint32_t source_physical = *sender_tile;
  if (receiver_logical.empty()) {
    return std::unexpected(ExchangeError::ReceiverSet{});
  }

  // Every receiver is a distinct tile of the topology other than the sender.
  std::vector<bool> used(tile_count(), false);
  used[sender_logical] = true;
  std::vector<std::uint32_t> receiver_physical;
  receiver_physical.reserve(receiver_logical.size());
  for (const std::uint16_t receiver : receiver_logical) {
    if (receiver >= used.size() || used[receiver]) {
      return std::unexpected(ExchangeError::ReceiverSet{});
    }
    used[receiver] = true;
    receiver_physical.push_back(logical_to_physical_[receiver]);
  }

  // The send starts late enough that even the receiver with the smallest mux time receives at or
  // after the schedule offset.
  std::int32_t minimum_mux = std::numeric_limits<std::int32_t>::max();
  for (const std::uint32_t receiver : receiver_physical) {
    minimum_mux = std::min(minimum_mux, time_to_mux(source_physical, receiver));
  }
  const std::uint64_t natural_start =
      minimum_mux < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(minimum_mux)) : 0;
  const std::uint64_t start_sum = natural_start + schedule_offset;
  if (start_sum > kLargestMulticastCycle) {
    return std::unexpected(ExchangeError::Schedule{"multicast start cycle"});
  }
  const auto start_cycle = static_cast<std::uint32_t>(start_sum);
  const std::int32_t sender_delay = static_cast<std::int32_t>(start_cycle) - 1;

  const std::uint32_t send_direction =
      receiver_physical.size() == 1 ? direction(source_physical, receiver_physical.front()) : 3u;

  MulticastPlan plan;
  auto sender_words = sender_row(sender_delay, count, send_direction, 3u);
  if (!sender_words) {
    return std::unexpected(sender_words.error());
  }
  plan.sender = *sender_words;

  plan.receivers.reserve(receiver_physical.size());
  for (const std::uint32_t receiver : receiver_physical) {
    const std::int64_t receive_cycle =
        static_cast<std::int64_t>(start_cycle) + time_to_mux(source_physical, receiver);
    if (receive_cycle < 0 || receive_cycle > kLargestMulticastCycle) {
      return std::unexpected(ExchangeError::Schedule{"multicast receive cycle"});
    }
    plan.receivers.push_back(receiver_row(static_cast<std::uint32_t>(receive_cycle),
                                          source_physical, kReceiveWindowWord,
                                          receiver_phase_of(receiver), count, true));
  }

  log::emit(kLogTarget, log::Level::Debug, "assembled multicast exchange",
            log::field("sender_logical", sender_logical),
            log::field("receiver_logical", receiver_logical), log::field("count", count),
            log::field("schedule_offset", schedule_offset));
  return plan;
}

}  // namespace zem::exchange
