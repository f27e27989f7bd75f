#include "runner.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>
#include <system_error>
#include <thread>
#include <vector>

#include "check.hpp"

namespace zem::selfcheck {
namespace {

constexpr std::string_view USAGE =
    "usage: zem-selfcheck [OPTIONS] [FILTER...]\n"
    "\n"
    "Runs the checks whose names contain one of the FILTERs, or every check without a FILTER.\n"
    "\n"
    "Options:\n"
    "  --test-threads N  run at most N checks at once (default: the available parallelism)\n"
    "  --exact           select only the checks whose name equals a FILTER\n"
    "  --list            print the names of the selected checks instead of running them\n"
    "  -h, --help        print this help\n"
    "  --                take every further argument as a FILTER\n";

struct Options {
  std::vector<std::string_view> filters;
  std::size_t threads = 0;
  bool exact = false;
  bool list = false;
  bool help = false;
};

std::size_t available_parallelism() {
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

std::optional<std::size_t> parse_thread_count(std::string_view text) {
  std::size_t count = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, count);
  if (text.empty() || error != std::errc{} || stop != end || count == 0) {
    return std::nullopt;
  }
  return count;
}

// The parsed command line, or the complaint that makes it invalid.
struct Parsed {
  Options options;
  std::string error;
};

Parsed parse_arguments(std::span<const std::string> arguments) {
  Parsed parsed;
  Options& options = parsed.options;
  options.threads = available_parallelism();
  bool only_filters = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (only_filters || argument.size() < 2 || argument[0] != '-') {
      options.filters.push_back(argument);
      continue;
    }
    if (argument == "--") {
      only_filters = true;
    } else if (argument == "--test-threads" || argument.starts_with("--test-threads=")) {
      std::string_view value;
      if (argument == "--test-threads") {
        if (i + 1 == arguments.size()) {
          parsed.error = "option --test-threads needs a value";
          return parsed;
        }
        value = arguments[++i];
      } else {
        value = argument.substr(std::string_view("--test-threads=").size());
      }
      std::optional<std::size_t> count = parse_thread_count(value);
      if (!count) {
        parsed.error =
            fmt::format("option --test-threads needs a positive whole number, not '{}'", value);
        return parsed;
      }
      options.threads = *count;
    } else if (argument == "--exact") {
      options.exact = true;
    } else if (argument == "--list") {
      options.list = true;
    } else if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else {
      parsed.error = fmt::format("unrecognized option '{}'", argument);
      return parsed;
    }
  }
  return parsed;
}

bool selected(std::string_view name, const Options& options) {
  if (options.filters.empty()) {
    return true;
  }
  return std::ranges::any_of(options.filters, [&](std::string_view filter) {
    return options.exact ? name == filter : name.find(filter) != std::string_view::npos;
  });
}

// Failure places print relative to the source tree, which this file's own path reveals.
std::string_view source_root() {
  constexpr std::string_view own_path = std::source_location::current().file_name();
  constexpr std::string_view own_suffix = "selfcheck/runner.cpp";
  if (own_path.ends_with(own_suffix)) {
    return own_path.substr(0, own_path.size() - own_suffix.size());
  }
  return {};
}

std::string describe_place(const std::source_location& location) {
  std::string_view file = location.file_name();
  if (file.empty() || location.line() == 0) {
    return {};
  }
  std::string_view root = source_root();
  if (!root.empty() && file.starts_with(root)) {
    file.remove_prefix(root.size());
  }
  return fmt::format("{}:{}:{}", file, location.line(), location.column());
}

struct Outcome {
  bool passed = false;
  std::string message;
  std::string place;
};

Outcome passed() { return Outcome{true, {}, {}}; }

Outcome failed(std::string message, std::string place = {}) {
  return Outcome{false, std::move(message), std::move(place)};
}

Outcome run_one(const CheckEntry& entry) {
  std::string thread_name = thread_name_for(entry.name);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  try {
    entry.function();
    return passed();
  } catch (const CheckFailure& failure) {
    return failed(failure.message, describe_place(failure.location));
  } catch (const std::exception& exception) {
    return failed(exception.what());
  } catch (...) {
    return failed("stopped by an exception that is not a std::exception");
  }
}

// Runs the selected checks, at most `limit` at once, and prints each result line on the calling
// thread as its check finishes, so that the streams are never shared between threads.
std::vector<Outcome> run_selected(const std::vector<const CheckEntry*>& checks, std::size_t limit,
                                  std::ostream& out) {
  const std::size_t count = checks.size();
  std::vector<Outcome> outcomes(count);
  std::vector<std::thread> threads(count);
  std::mutex mutex;
  std::condition_variable finished_changed;
  std::vector<std::size_t> finished;
  // Reserved up front so that a finishing check's push_back cannot allocate, hence cannot throw.
  finished.reserve(count);

  std::size_t started = 0;
  std::size_t reported = 0;
  while (reported < count) {
    while (started < count && started - reported < limit) {
      const std::size_t index = started++;
      try {
        threads[index] = std::thread([&, index] {
          Outcome outcome = run_one(*checks[index]);
          std::lock_guard lock(mutex);
          outcomes[index] = std::move(outcome);
          finished.push_back(index);
          finished_changed.notify_one();
        });
      } catch (const std::system_error& error) {
        std::lock_guard lock(mutex);
        outcomes[index] =
            failed(fmt::format("could not start the check's thread: {}", error.what()));
        finished.push_back(index);
      }
    }
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex);
      finished_changed.wait(lock, [&] { return reported < finished.size(); });
      index = finished[reported];
    }
    if (threads[index].joinable()) {
      threads[index].join();
    }
    ++reported;
    out << fmt::format("test {} ... {}\n", checks[index]->name,
                       outcomes[index].passed ? "ok" : "FAILED");
    out.flush();
  }
  return outcomes;
}

void report_failures(const std::vector<const CheckEntry*>& checks,
                     const std::vector<Outcome>& outcomes, std::ostream& out) {
  std::vector<std::string_view> failed;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (outcomes[i].passed) {
      continue;
    }
    if (failed.empty()) {
      out << "\nfailures:\n";
    }
    failed.push_back(checks[i]->name);
    const Outcome& outcome = outcomes[i];
    out << fmt::format("\n---- {} ----\n", checks[i]->name);
    if (outcome.place.empty()) {
      out << fmt::format("check '{}' failed:\n", checks[i]->name);
    } else {
      out << fmt::format("check '{}' failed at {}:\n", checks[i]->name, outcome.place);
    }
    out << outcome.message << '\n';
  }
  if (!failed.empty()) {
    out << "\nfailures:\n";
    for (std::string_view name : failed) {
      out << fmt::format("    {}\n", name);
    }
  }
}

}  // namespace

std::string thread_name_for(std::string_view check_name) {
  std::string_view name = check_name.substr(0, check_name.find('\0'));
  if (name.size() <= THREAD_NAME_LIMIT) {
    return std::string(name);
  }
  std::size_t cut = THREAD_NAME_LIMIT;
  // Never split a UTF-8 sequence: back up over continuation bytes to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(name.substr(0, cut));
}

int run_checks(std::span<const CheckEntry> table, std::span<const std::string> arguments,
               std::ostream& out, std::ostream& err) {
  Parsed parsed = parse_arguments(arguments);
  if (!parsed.error.empty()) {
    err << fmt::format("error: {}\n\n{}", parsed.error, USAGE);
    err.flush();
    return EXIT_FAILED;
  }
  const Options& options = parsed.options;
  if (options.help) {
    out << USAGE;
    out.flush();
    return EXIT_ALL_PASSED;
  }

  std::vector<const CheckEntry*> checks;
  for (const CheckEntry& entry : table) {
    if (selected(entry.name, options)) {
      checks.push_back(&entry);
    }
  }

  if (options.list) {
    for (const CheckEntry* entry : checks) {
      out << entry->name << '\n';
    }
    out << fmt::format("{} checks\n", checks.size());
    out.flush();
    return EXIT_ALL_PASSED;
  }

  out << fmt::format("running {} checks\n", checks.size());
  out.flush();
  std::vector<Outcome> outcomes = run_selected(checks, options.threads, out);
  report_failures(checks, outcomes, out);

  const auto failed_count = static_cast<std::size_t>(
      std::ranges::count_if(outcomes, [](const Outcome& outcome) { return !outcome.passed; }));
  out << fmt::format("\n{} passed, {} failed\n", checks.size() - failed_count, failed_count);
  out.flush();
  return failed_count == 0 ? EXIT_ALL_PASSED : EXIT_FAILED;
}

int run_checks(std::span<const CheckEntry> table, int argc, const char* const* argv,
               std::ostream& out, std::ostream& err) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
  }
  return run_checks(table, arguments, out, err);
}

}  // namespace zem::selfcheck
