// The failure signal of the self-checks and the small assertion helpers that produce their exact
// failure messages. A check fails by throwing CheckFailure; the runner catches it and reports the
// message together with the place of the failed assertion.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <concepts>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zem/exchange/debug.hpp"

namespace zem::selfcheck {

struct CheckFailure {
  std::string message;
  std::source_location location{};
};

// Stops the calling check with this message.
[[noreturn]] inline void fail(std::string message,
                              std::source_location location = std::source_location::current()) {
  throw CheckFailure{std::move(message), location};
}

namespace detail {

// Integers that std::cmp_equal accepts: comparing a size with a literal must neither warn about
// signedness nor convert a negative value into a huge one.
template <typename T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                       !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <typename L, typename R>
bool equal(const L& left, const R& right) {
  if constexpr (PlainInteger<L> && PlainInteger<R>) {
    return std::cmp_equal(left, right);
  } else {
    return left == right;
  }
}

// Texts print quoted with escapes, as every other debug print of a text does.
template <typename T>
std::string debug_print(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return zem::debug::quoted(std::string_view(value));
  } else {
    return fmt::format("{}", value);
  }
}

}  // namespace detail

// A plain assertion: fails with "assertion failed: " and the condition written out.
inline void check(bool condition, std::string_view condition_text,
                  std::source_location location = std::source_location::current()) {
  if (!condition) {
    fail(fmt::format("assertion failed: {}", condition_text), location);
  }
}

// A plain assertion with a message: fails with the message alone.
inline void check_msg(bool condition, const std::string& message,
                      std::source_location location = std::source_location::current()) {
  if (!condition) {
    fail(message, location);
  }
}

// An equality assertion: fails with the debug prints of the computed (left) and expected (right)
// values.
template <typename L, typename R>
void check_eq(const L& left, const R& right,
              std::source_location location = std::source_location::current()) {
  if (!detail::equal(left, right)) {
    fail(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                     detail::debug_print(left), detail::debug_print(right)),
         location);
  }
}

// An equality assertion with a message: fails with the message and both debug prints.
template <typename L, typename R>
void check_eq_msg(const L& left, const R& right, std::string_view message,
                  std::source_location location = std::source_location::current()) {
  if (!detail::equal(left, right)) {
    fail(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", message,
                     detail::debug_print(left), detail::debug_print(right)),
         location);
  }
}

// A step that must succeed: returns its value, or fails with the error's debug print.
template <typename T, typename E>
T unwrap(std::expected<T, E> result,
         std::source_location location = std::source_location::current()) {
  if (!result) {
    fail(fmt::format("called `Result::unwrap()` on an `Err` value: {}", result.error()), location);
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

}  // namespace zem::selfcheck
