// Exchange instruction words: the 32-bit words of which every exchange row and tile exchange
// program is made, the send word encoder, and the cycle count of a word sequence. Rows, patches
// and program builders are built from these; lowering counts program cycles with them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "zem/exchange/error.hpp"

namespace zem::exchange {

// One role of one tile in one exchange: entry word, timed words, return word, then zeros.
using ExchangeRow = std::array<std::uint32_t, 9>;

// The largest word count of one transfer; counts run from 1 to this. A receiver row of this many
// words fills the 12-bit field of its XPIC delay word exactly (count - 53 = 4095).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

// The tiles' receive window, in which every receive buffer begins: bytes RECEIVE_WINDOW_BASE up to
// RECEIVE_WINDOW_END. Receiver rows address it in 32-bit words from its base.
inline constexpr std::uint32_t RECEIVE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t RECEIVE_WINDOW_END = 0x58000;

// Opens every exchange row and every tile exchange program; takes no cycles.
inline constexpr std::uint32_t EXCHANGE_ROW_ENTRY = 0x41800003;
// Closes every exchange row and every tile exchange program; takes no cycles.
inline constexpr std::uint32_t EXCHANGE_ROW_RETURN = 0x43A00000;

// Returns the send word for `count_minus_one` + 1 words from `base_word` in `direction`; fails
// with Schedule "send instruction operand" when an operand does not fit its field.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                                      std::uint32_t direction,
                                                                      std::uint32_t base_word);

// Returns the cycle count of a word sequence (the sum of its instruction advances); fails with
// Schedule "plan event horizon overflow" when the sum leaves the u32 range.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> plan_event_cycles(
    std::span<const std::uint32_t> row);

}  // namespace zem::exchange
