// The failure signal of the self-checks and the small assertion helpers that produce their exact
// failure messages. A check fails by throwing CheckFailure; the runner catches it.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zem::selfcheck {

struct CheckFailure {
  std::string message;
};

[[noreturn]] inline void fail(std::string message) { throw CheckFailure{std::move(message)}; }

// A plain assertion: fails with "assertion failed: " and the condition written out.
inline void check(bool condition, std::string_view condition_text) {
  if (!condition) {
    fail(fmt::format("assertion failed: {}", condition_text));
  }
}

// A plain assertion with a message: fails with the message alone.
inline void check_msg(bool condition, const std::string& message) {
  if (!condition) {
    fail(message);
  }
}

// An equality assertion: fails with both debug prints.
template <typename L, typename R>
void check_eq(const L& left, const R& right) {
  if (!(left == right)) {
    fail(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
  }
}

// An equality assertion with a message.
template <typename L, typename R>
void check_eq_msg(const L& left, const R& right, std::string_view message) {
  if (!(left == right)) {
    fail(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", message, left,
                     right));
  }
}

// A step that must succeed: its value, or a failure with the error's debug print.
template <typename T, typename E>
T unwrap(std::expected<T, E> result) {
  if (!result) {
    fail(fmt::format("called `Result::unwrap()` on an `Err` value: {}", result.error()));
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

}  // namespace zem::selfcheck
