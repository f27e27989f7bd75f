// The instruction word encoders and advance rules that only the library's row builders, patches
// and program builder use. Each encoder masks its fields and trusts its caller to keep them in
// range; the rows built here always do.
#pragma once

#include <cstdint>
#include <expected>

#include "zem/exchange/error.hpp"
#include "zem/exchange/words.hpp"

namespace zem::exchange {

// The word address of the start of the receive window.
inline constexpr std::uint32_t kReceiveWindowWord = RECEIVE_WINDOW_BASE / 4;

// The five timed word classes, told apart by their opcode bits.
constexpr bool is_delay_word(std::uint32_t word) { return (word & 0xFFF80000u) == 0x40A00000u; }
constexpr bool is_pic_delay_word(std::uint32_t word) { return (word & 0xFC000000u) == 0x60000000u; }
constexpr bool is_xpic_delay_word(std::uint32_t word) {
  return (word & 0xFC000000u) == 0x64000000u;
}
constexpr bool is_send_off_word(std::uint32_t word) { return (word & 0xF8000000u) == 0x70000000u; }
constexpr bool is_send_word(std::uint32_t word) { return (word & 0xF8000000u) == 0x78000000u; }

// Returns a delay word lasting `cycles` + 1 cycles.
constexpr std::uint32_t delay(std::uint32_t cycles) { return 0x40A00000u | (cycles & 0x7FFFFu); }

// Returns a PIC delay word lasting `a` + 1 cycles, receiving at word address `c`.
constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x60000000u | ((a & 0x7Fu) << 19) | ((b & 1u) << 18) | (c & 0x3FFFFu);
}

// Returns an XPIC delay word lasting `a` + 1 cycles, naming physical tile (or marker) `c`.
constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x64000000u | ((a & 0xFFFu) << 14) | ((b & 1u) << 13) | (c & 0x1FFFu);
}

// Returns a send continuation word for `count_minus_one` + 1 further words.
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                 std::uint32_t base_word) {
  return 0x70000000u | ((count_minus_one & 0x3Fu) << 21) |
         (((count_minus_one >> 6) & 0x3Fu) << 14) | ((base_word & 0x7FFu) << 3) | (direction & 7u);
}

// Returns the number of cycles the word occupies: its field plus 1 for the five timed classes,
// 0 for every other word.
constexpr std::uint32_t instruction_advance(std::uint32_t instruction) {
  if (is_delay_word(instruction)) {
    return (instruction & 0x7FFFFu) + 1;
  }
  if (is_pic_delay_word(instruction)) {
    return ((instruction >> 19) & 0x7Fu) + 1;
  }
  if (is_xpic_delay_word(instruction)) {
    return ((instruction >> 14) & 0xFFFu) + 1;
  }
  if (is_send_off_word(instruction)) {
    return (((instruction >> 21) & 0x3Fu) | (((instruction >> 14) & 0x3Fu) << 6)) + 1;
  }
  if (is_send_word(instruction)) {
    return ((instruction >> 21) & 0x3Fu) + 1;
  }
  return 0;
}

// Rewrites the advance of a delay, PIC delay or XPIC delay word; fails with a Schedule error,
// leaving the word unchanged, for advance 0, another word class or an advance beyond the field.
std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                           std::uint32_t advance);

// Succeeds for 1 <= count <= MAX_TRANSFER_WORDS; fails with Count(count) otherwise.
std::expected<void, ExchangeError> validate_count(std::uint32_t count);

}  // namespace zem::exchange
