#include "zem/exchange/words.hpp"

#include <limits>

#include "words_internal.hpp"

namespace zem::exchange {

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                        std::uint32_t direction,
                                                        std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
    return std::unexpected(ExchangeError::Schedule{"send instruction operand"});
  }
  return 0x78000000u | (count_minus_one << 21) | (base_word << 3) | direction;
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row) {
  std::uint32_t cycles = 0;
  for (const std::uint32_t word : row) {
    const std::uint64_t sum = std::uint64_t{cycles} + instruction_advance(word);
    if (sum > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExchangeError::Schedule{"plan event horizon overflow"});
    }
    cycles = static_cast<std::uint32_t>(sum);
  }
  return cycles;
}

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                           std::uint32_t advance) {
  if (advance == 0) {
    return std::unexpected(ExchangeError::Schedule{"zero event advance"});
  }
  const std::uint32_t immediate = advance - 1;
  if (is_delay_word(instruction)) {
    if (immediate > 0x7FFFF) {
      return std::unexpected(ExchangeError::Schedule{"delay advance overflow"});
    }
    instruction = (instruction & 0xFFF80000u) | immediate;
    return {};
  }
  if (is_pic_delay_word(instruction)) {
    if (immediate > 0x7F) {
      return std::unexpected(ExchangeError::Schedule{"PIC delay advance overflow"});
    }
    instruction = (instruction & 0xFC07FFFFu) | (immediate << 19);
    return {};
  }
  if (!is_xpic_delay_word(instruction)) {
    return std::unexpected(ExchangeError::Schedule{"first scheduled event is not a delay"});
  }
  if (immediate > 0xFFF) {
    return std::unexpected(ExchangeError::Schedule{"XPIC delay advance overflow"});
  }
  instruction = (instruction & 0xFC003FFFu) | (immediate << 14);
  return {};
}

std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > MAX_TRANSFER_WORDS) {
    return std::unexpected(ExchangeError::Count{count});
  }
  return {};
}

}  // namespace zem::exchange
