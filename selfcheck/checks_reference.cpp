#include "checks_reference.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "zem/compiler/encoder.hpp"
#include "zem/compiler/reference.hpp"

namespace zem::selfcheck {
namespace {

// The non-finite values print alike in both forms; nothing for a finite value.
std::string_view non_finite_text(float value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0.0F ? "-inf" : "inf";
  }
  return {};
}

// The shortest significant digits that read back as the same f32, as d.ddd x 10^exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zero, except for the single digit of a zero
  int exponent = 0;
};

ShortestDigits shortest_digits(float value) {
  // The longest scientific form of an f32, "-1.23456789e-45", fits easily.
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view text(buffer.data(), result.ptr);
  ShortestDigits out;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') {
      out.digits += text[i];
    }
  }
  if (i < text.size()) {
    std::string_view exponent = text.substr(i + 1);
    // from_chars takes a minus sign but not a plus sign.
    if (exponent.starts_with('+')) {
      exponent.remove_prefix(1);
    }
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
  }
  return out;
}

// The digits written out in positional notation, padded with zeros; the fraction is omitted
// when there is none.
std::string positional(const ShortestDigits& d) {
  std::string text = d.negative ? "-" : "";
  if (d.exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    text += d.digits;
    return text;
  }
  const auto whole = static_cast<std::size_t>(d.exponent) + 1;
  if (d.digits.size() <= whole) {
    text += d.digits;
    text.append(whole - d.digits.size(), '0');
  } else {
    text += d.digits.substr(0, whole);
    text += '.';
    text += d.digits.substr(whole);
  }
  return text;
}

}  // namespace

std::string f32_display(float value) {
  if (const std::string_view text = non_finite_text(value); !text.empty()) {
    return std::string(text);
  }
  return positional(shortest_digits(value));
}

std::string f32_debug(float value) {
  if (const std::string_view text = non_finite_text(value); !text.empty()) {
    return std::string(text);
  }
  const ShortestDigits d = shortest_digits(value);
  const float magnitude = std::fabs(value);
  if ((magnitude != 0.0F && magnitude < 1e-4F) || magnitude >= 1e16F) {
    std::string text = d.negative ? "-" : "";
    text += d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
      text += '.';
      text += d.digits.substr(1);
    }
    return fmt::format("{}e{}", text, d.exponent);
  }
  std::string text = positional(d);
  if (text.find('.') == std::string::npos) {
    text += ".0";
  }
  return text;
}

bool F32List::operator==(const F32List& other) const {
  return std::equal(values.begin(), values.end(), other.values.begin(), other.values.end());
}

std::ostream& operator<<(std::ostream& os, const F32List& list) {
  return os << fmt::format("{}", list);
}

}  // namespace zem::selfcheck

fmt::format_context::iterator fmt::formatter<zem::selfcheck::F32List>::format(
    const zem::selfcheck::F32List& list, fmt::format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), "[");
  for (std::size_t i = 0; i < list.values.size(); ++i) {
    out =
        fmt::format_to(out, "{}{}", i == 0 ? "" : ", ", zem::selfcheck::f32_debug(list.values[i]));
  }
  return fmt::format_to(out, "]");
}

namespace zem::selfcheck::checks {

void encoder_reference_is_finite_and_repeatable() {
  using namespace zem::compiler;
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  }
  const EncoderWeights weights = unwrap(EncoderWeights::deterministic(config));

  const std::vector<float> first = unwrap(encoder_reference(config, input, weights));
  const std::vector<float> second = unwrap(encoder_reference(config, input, weights));
  check_eq(F32List{first}, F32List{second});
  check(std::all_of(first.begin(), first.end(), [](float value) { return std::isfinite(value); }),
        "first.iter().all(|value| value.is_finite())");

  float checksum = -0.0F;
  for (const float value : first) {
    checksum = checksum + value;
  }
  const float expected = std::bit_cast<float>(std::uint32_t{0x42D6EDB0});
  const float tolerance = std::bit_cast<float>(std::uint32_t{0x38D1B717});
  // A NaN checksum compares false and fails.
  check_msg(std::fabs(checksum - expected) < tolerance,
            fmt::format("checksum={}", f32_display(checksum)));
}

}  // namespace zem::selfcheck::checks
