// The check that evaluates the reference encoder layer twice and holds it to being repeatable
// bit for bit, finite and of a fixed sum, with the f32 prints its failure messages use.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <span>
#include <string>

namespace zem::selfcheck {

// The shortest decimal that reads back as the same f32, never with an exponent; NaN, inf and
// -inf for the values without one.
std::string f32_display(float value);

// The debug form of an f32: the shortest round-trip digits with at least one fractional digit,
// switching to an exponent below 1e-4 and from 1e16 on in magnitude.
std::string f32_debug(float value);

// A list of f32 compared element by element with floating-point equality (so a NaN anywhere makes
// two lists unequal) and printed in brackets with each element's debug form.
struct F32List {
  std::span<const float> values;

  bool operator==(const F32List& other) const;
};

std::ostream& operator<<(std::ostream& os, const F32List& list);

}  // namespace zem::selfcheck

template <>
struct fmt::formatter<zem::selfcheck::F32List> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const zem::selfcheck::F32List& list,
                                       fmt::format_context& ctx) const;
};

namespace zem::selfcheck::checks {

void encoder_reference_is_finite_and_repeatable();

}  // namespace zem::selfcheck::checks
