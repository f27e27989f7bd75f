// Helpers shared by the exchange encoder's unit tests: readable comparisons of results, errors
// and word sequences, and the inverse of the board preset's tile map.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zem/exchange.hpp"

namespace zem::exchange::testing {

inline ExchangeError schedule_error(std::string_view text) { return ExchangeError::Schedule{text}; }

// Succeeds when `result` holds exactly the error `expected`.
template <typename T>
::testing::AssertionResult IsError(const std::expected<T, ExchangeError>& result,
                                   const ExchangeError& expected) {
  if (result.has_value()) {
    return ::testing::AssertionFailure() << "succeeded, expected " << expected;
  }
  if (!(result.error() == expected)) {
    return ::testing::AssertionFailure() << "got " << result.error() << ", expected " << expected;
  }
  return ::testing::AssertionSuccess();
}

// A word as hexadecimal, so that a failed comparison shows it the way the fabric documents it.
inline std::string hex(std::uint32_t word) { return fmt::format("0x{:08X}", word); }

// Words as hexadecimal, so that a failed comparison shows them the way the fabric documents them.
inline std::string hex_words(std::span<const std::uint32_t> words) {
  std::string out;
  for (const std::uint32_t word : words) {
    out += fmt::format("{}0x{:08X}", out.empty() ? "" : " ", word);
  }
  return out;
}

// The logical tile of a physical tile on the board preset.
inline std::uint16_t kavo_logical_of(std::uint16_t physical) {
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    if (kavo_logical_to_physical(logical) == physical) {
      return logical;
    }
  }
  ADD_FAILURE() << "no logical tile for physical tile " << physical;
  return 0;
}

}  // namespace zem::exchange::testing
