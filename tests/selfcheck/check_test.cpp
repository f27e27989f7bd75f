#include "check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zem/compiler/error.hpp"
#include "zem/exchange/error.hpp"

namespace zem::selfcheck {
namespace {

using compiler::CompileError;
using exchange::ExchangeError;

std::optional<CheckFailure> failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CheckFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

struct MessageCase {
  std::string label;
  std::function<void()> action;
  std::string expected;
};

TEST(CheckHelpers, FailureMessagesHaveTheirExactForm) {
  const std::vector<MessageCase> cases = {
      {"plain assertion", [] { check(false, "!lowered.is_empty()"); },
       "assertion failed: !lowered.is_empty()"},
      {"plain assertion keeps line breaks and the blanks after them",
       [] { check(false, "left.address + left.size <= right.address ||\n    right.address"); },
       "assertion failed: left.address + left.size <= right.address ||\n    right.address"},
      {"assertion with a message", [] { check_msg(false, fmt::format("checksum={}", 107.5f)); },
       "checksum=107.5"},
      {"equality of numbers", [] { check_eq(std::size_t{2}, std::size_t{1}); },
       "assertion `left == right` failed\n  left: 2\n right: 1"},
      {"equality of lists",
       [] {
         check_eq(std::vector<std::uint32_t>{3, 1}, std::vector<std::uint32_t>{1, 3});
       },
       "assertion `left == right` failed\n  left: [3, 1]\n right: [1, 3]"},
      {"equality of texts prints them quoted",
       [] { check_eq(std::string("a\"b"), std::string("ab")); },
       "assertion `left == right` failed\n  left: \"a\\\"b\"\n right: \"ab\""},
      {"equality with a message", [] { check_eq_msg(5, 4, fmt::format("case {}", 17)); },
       "assertion `left == right` failed: case 17\n  left: 5\n right: 4"},
      {"unwrap of a graph error",
       [] {
         unwrap(std::expected<int, CompileError>(
             std::unexpected(CompileError::graph("graph has no outputs"))));
       },
       "called `Result::unwrap()` on an `Err` value: Graph(\"graph has no outputs\")"},
      {"unwrap of a converted exchange error",
       [] {
         unwrap(std::expected<void, CompileError>(
             std::unexpected(CompileError(ExchangeError(ExchangeError::Tile{1500})))));
       },
       "called `Result::unwrap()` on an `Err` value: Exchange(Tile(1500))"},
      {"unwrap of an exchange error",
       [] {
         unwrap(std::expected<std::uint32_t, ExchangeError>(
             std::unexpected(ExchangeError(ExchangeError::Schedule{"sender delay"}))));
       },
       "called `Result::unwrap()` on an `Err` value: Schedule(\"sender delay\")"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<CheckFailure> failure = failure_of(c.action);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, c.expected);
  }
}

TEST(CheckHelpers, HoldingAssertionsDoNotFail) {
  EXPECT_FALSE(failure_of([] {
    check(true, "unused");
    check_msg(true, "unused");
    check_eq(std::vector<int>{1, 2}, std::vector<int>{1, 2});
    check_eq_msg(std::string("x"), "x", "unused");
  }));
}

// Integers compare by value whatever their types, so a size matches a plain literal and a negative
// number never matches the largest unsigned one.
TEST(CheckHelpers, IntegerEqualityComparesValuesAcrossTypes) {
  EXPECT_FALSE(failure_of([] { check_eq(std::size_t{64}, 64); }));
  EXPECT_FALSE(failure_of([] { check_eq(std::uint16_t{7}, std::int64_t{7}); }));
  std::optional<CheckFailure> failure =
      failure_of([] { check_eq(-1, std::numeric_limits<std::uint32_t>::max()); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "assertion `left == right` failed\n  left: -1\n right: 4294967295");
}

TEST(CheckHelpers, UnwrapGivesTheValueOfASuccess) {
  auto pointer =
      unwrap(std::expected<std::unique_ptr<int>, CompileError>(std::make_unique<int>(9)));
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(*pointer, 9);
  EXPECT_EQ(unwrap(std::expected<std::uint32_t, ExchangeError>(12u)), 12u);
  EXPECT_FALSE(failure_of([] { unwrap(std::expected<void, ExchangeError>()); }));
}

TEST(CheckHelpers, FailureRecordsThePlaceOfTheAssertion) {
  int line = 0;
  std::optional<CheckFailure> failure = failure_of([&] {
    line = __LINE__ + 1;
    check_eq(1, 2);
  });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->location.line(), static_cast<std::uint_least32_t>(line));
  EXPECT_TRUE(std::string_view(failure->location.file_name()).ends_with("check_test.cpp"));
}

}  // namespace
}  // namespace zem::selfcheck
