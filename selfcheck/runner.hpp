// The check runner of zem-selfcheck: takes a table of named checks and a command line, runs the
// selected checks each on a thread of its own, several at once, and reports one line per check,
// the failures and a summary. main hands it the fixed table; tests hand it tables of their own.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace zem::selfcheck {

// One named check: it passes by returning and fails by throwing (CheckFailure or anything else).
struct CheckEntry {
  std::string name;
  std::function<void()> function;
};

// The exit status when every selected check passed.
inline constexpr int EXIT_ALL_PASSED = 0;
// The exit status when a check failed or the command line is invalid.
inline constexpr int EXIT_FAILED = 101;

// The most bytes of a thread name that the system keeps, without the terminating NUL.
inline constexpr std::size_t THREAD_NAME_LIMIT = 15;

// Returns the name a check's thread gets: the check's name cut to THREAD_NAME_LIMIT bytes.
std::string thread_name_for(std::string_view check_name);

// Runs the checks of `table` that `arguments` (the command line after the program's name) select,
// writing results to `out` and usage errors to `err`; returns EXIT_ALL_PASSED or EXIT_FAILED.
int run_checks(std::span<const CheckEntry> table, std::span<const std::string> arguments,
               std::ostream& out, std::ostream& err);

// The same, with the command line as main receives it (argv[0] is the program's name).
int run_checks(std::span<const CheckEntry> table, int argc, const char* const* argv,
               std::ostream& out, std::ostream& err);

}  // namespace zem::selfcheck
