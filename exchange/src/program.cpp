#include "zem/exchange/program.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "words_internal.hpp"

namespace zem::exchange {
namespace {

constexpr std::uint32_t kLargestDelay = 0x80000;  // cycles of one delay word

}  // namespace

std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row,
                                                        std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address / 4;
  if (byte_address % 4 != 0 || word_address > 0x3FFFF) {
    return std::unexpected(ExchangeError::Address{byte_address});
  }
  // A send continuation word carries no address of its own: only the send word is patched.
  const auto send = std::find_if(row.begin(), row.end(), is_send_word);
  if (send == row.end()) {
    return std::unexpected(ExchangeError::Address{byte_address});
  }
  *send = (*send & 0xFFE00007u) | (word_address << 3);
  return {};
}

std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row,
                                                          std::uint32_t byte_address) {
  if (byte_address < RECEIVE_WINDOW_BASE || byte_address >= RECEIVE_WINDOW_END ||
      byte_address % 4 != 0) {
    return std::unexpected(ExchangeError::Address{byte_address});
  }
  // The window's 0x2000 words fill the PIC delay word's 13-bit address field exactly.
  const std::uint32_t window_word = (byte_address - RECEIVE_WINDOW_BASE) / 4;
  const auto pic = std::find_if(row.begin(), row.end(), is_pic_delay_word);
  if (pic == row.end()) {
    return std::unexpected(ExchangeError::Address{byte_address});
  }
  *pic = (*pic & 0xFFFEA000u) | kReceiveWindowWord | window_word;
  return {};
}

std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& row,
                                                                  std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  if (patch_index >= 8 || source_physical > 0x1FFF) {
    return std::unexpected(ExchangeError::Schedule{"point receiver patch index"});
  }
  ExchangeRow executable{};
  std::copy(row.begin() + 1, row.end(), executable.begin());
  executable[patch_index] = (executable[patch_index] & 0xFFFFE000u) | source_physical;
  return executable;
}

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(
    const ExchangeRow& row) {
  if (row[0] != EXCHANGE_ROW_ENTRY) {
    return std::unexpected(ExchangeError::Schedule{"exchange row entry"});
  }
  const auto end = std::find(row.begin(), row.end(), EXCHANGE_ROW_RETURN);
  if (end == row.end()) {
    return std::unexpected(ExchangeError::Schedule{"exchange row return"});
  }
  // Worked on as a copy, so that a refused row leaves the builder as it was.
  ExchangeRow body{};
  const auto body_size = static_cast<std::size_t>(end - (row.begin() + 1));
  std::copy(row.begin() + 1, end, body.begin());

  if (event_cycles_ != 0) {
    // Rows are timed from cycle 0 of the exchange: the first wait loses the cycles the program
    // already takes, so every later word keeps the cycle the row alone gives it.
    const auto first_timed =
        std::find_if(body.begin(), body.begin() + body_size,
                     [](std::uint32_t word) { return instruction_advance(word) != 0; });
    if (first_timed == body.begin() + body_size) {
      return std::unexpected(ExchangeError::Schedule{"exchange row has no timed event"});
    }
    const std::uint32_t first_advance = instruction_advance(*first_timed);
    if (first_advance <= event_cycles_) {
      return std::unexpected(ExchangeError::Schedule{"overlapping tile exchange roles"});
    }
    if (auto shortened = set_instruction_advance(*first_timed, first_advance - event_cycles_);
        !shortened) {
      return std::unexpected(shortened.error());
    }
  }

  std::uint64_t body_cycles = 0;
  for (std::size_t i = 0; i < body_size; ++i) {
    body_cycles += instruction_advance(body[i]);
  }
  words_.insert(words_.end(), body.begin(), body.begin() + body_size);
  // The program so far counts event_cycles_, so the sum need not be recounted from its start.
  const std::uint64_t cycles = std::uint64_t{event_cycles_} + body_cycles;
  if (cycles > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeError::Schedule{"plan event horizon overflow"});
  }
  event_cycles_ = static_cast<std::uint32_t>(cycles);
  return {};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(
    std::uint32_t horizon) && {
  if (horizon < event_cycles_) {
    return std::unexpected(ExchangeError::Schedule{"plan horizon precedes tile events"});
  }
  std::vector<std::uint32_t> program = std::move(words_);
  // One delay word holds at most 2^19 cycles; a longer tail takes several so that the program
  // still lasts exactly the horizon.
  std::uint32_t tail = horizon - event_cycles_;
  while (tail != 0) {
    const std::uint32_t cycles = std::min(tail, kLargestDelay);
    program.push_back(delay(cycles - 1));
    tail -= cycles;
  }
  program.push_back(EXCHANGE_ROW_RETURN);
  return program;
}

}  // namespace zem::exchange
