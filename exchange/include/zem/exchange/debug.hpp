// Helpers shared by the debug prints of both libraries: quoted texts with escapes.
#pragma once

#include <string>
#include <string_view>

namespace zem::debug {

// The text in double quotes, with a backslash before each double quote and backslash and with
// line feed, carriage return, tab and NUL written as \n, \r, \t and \0 (other control
// characters as \u{hex}).
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace zem::debug
