// Row patching and the tile program builder: data addresses go into timed rows, point receiver
// templates become receiver rows, and one tile's rows compose in time order into its tile
// exchange program, which lasts exactly the exchange's horizon.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zem/exchange/error.hpp"
#include "zem/exchange/words.hpp"

namespace zem::exchange {

// Writes the word address of `byte_address` into the row's first send word; fails with
// Address(byte_address), leaving the row unchanged, when it is unaligned, at or above 0x100000,
// or the row has no send word.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row,
                                                                      std::uint32_t byte_address);

// Aims the row's first PIC delay word at `byte_address` in the receive window; fails with
// Address(byte_address), leaving the row unchanged, when it is unaligned, outside 0x50000 to
// 0x57FFC, or the row has no PIC delay word.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row,
                                                                        std::uint32_t byte_address);

// Returns the receiver row that a point receiver template stands for, naming `source_physical`
// as its sender; fails with Schedule "point receiver patch index" when the template's patch index
// is 8 or more or `source_physical` is above 0x1FFF.
[[nodiscard]] std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(
    const ExchangeRow& row, std::uint16_t source_physical);

// One tile's exchange program under construction: rows are appended in the order of their start
// times, each shortened so that its words keep the cycles the row alone gives them.
class PlanProgramBuilder {
 public:
  PlanProgramBuilder() = default;

  // Appends the body of a row that starts after everything appended so far; fails with a
  // Schedule error (framing, no timed event, overlap, or the advance rewrite's own errors),
  // leaving the builder unchanged, or with "plan event horizon overflow" after appending the body.
  [[nodiscard]] std::expected<void, ExchangeError> append_scheduled_row(const ExchangeRow& row);

  // Returns the finished tile exchange program, lasting exactly `horizon` cycles, and uses the
  // builder up; fails with Schedule "plan horizon precedes tile events" below the cycles used.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish(
      std::uint32_t horizon) &&;

  // The program so far: the entry word, then the bodies of the rows appended.
  const std::vector<std::uint32_t>& words() const { return words_; }

  // The cycle count of the program so far.
  std::uint32_t event_cycles() const { return event_cycles_; }

 private:
  std::vector<std::uint32_t> words_{EXCHANGE_ROW_ENTRY};
  std::uint32_t event_cycles_ = 0;
};

}  // namespace zem::exchange
