#include "runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"

namespace zem::selfcheck {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

RunResult run(const std::vector<CheckEntry>& table, const std::vector<std::string>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  RunResult result;
  result.status = run_checks(table, arguments, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') {
    trimmed.pop_back();
  }
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// The lines of `text` that start with "test ", in the order printed.
std::vector<std::string> result_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.starts_with("test ")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Records the names of the checks that ran; checks run on several threads at once.
class RanChecks {
 public:
  CheckEntry entry(std::string name) {
    return CheckEntry{name, [this, name] {
                        std::lock_guard lock(mutex_);
                        names_.insert(name);
                      }};
  }
  std::set<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> names_;
};

TEST(Runner, EmptyTablePassesWithAZeroSummary) {
  RunResult result = run({}, {});
  EXPECT_EQ(result.status, EXIT_ALL_PASSED);
  EXPECT_EQ(last_line(result.out), "0 passed, 0 failed");
  EXPECT_THAT(result.err, IsEmpty());
}

TEST(Runner, FreeArgumentsSelectChecksWhoseNamesContainOneOfThem) {
  struct Case {
    std::vector<std::string> arguments;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{},
       {"tests::encoder_graph", "tests::encoder_reference", "tests::lowering_a",
        "tests::lowering_b", "tests::scheduler"}},
      {{"lowering"}, {"tests::lowering_a", "tests::lowering_b"}},
      {{"encoder", "scheduler"},
       {"tests::encoder_graph", "tests::encoder_reference", "tests::scheduler"}},
      {{"lowering_a", "lowering"}, {"tests::lowering_a", "tests::lowering_b"}},
      {{"tests::scheduler", "--exact"}, {"tests::scheduler"}},
      {{"--exact", "scheduler"}, {}},
      {{"absent"}, {}},
      {{"--", "--exact"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    RanChecks ran;
    const std::vector<CheckEntry> table = {
        ran.entry("tests::encoder_graph"), ran.entry("tests::encoder_reference"),
        ran.entry("tests::lowering_a"),    ran.entry("tests::lowering_b"),
        ran.entry("tests::scheduler"),
    };
    RunResult result = run(table, c.arguments);
    EXPECT_EQ(result.status, EXIT_ALL_PASSED);
    EXPECT_EQ(ran.names(), c.expected);
    EXPECT_EQ(result_lines(result.out).size(), c.expected.size());
    EXPECT_EQ(last_line(result.out), fmt::format("{} passed, 0 failed", c.expected.size()));
  }
}

TEST(Runner, ListPrintsTheSelectedNamesWithoutRunningThem) {
  RanChecks ran;
  const std::vector<CheckEntry> table = {ran.entry("tests::a_lowering"), ran.entry("tests::b"),
                                         ran.entry("tests::c_lowering")};
  RunResult result = run(table, {"--list", "lowering"});
  EXPECT_EQ(result.status, EXIT_ALL_PASSED);
  EXPECT_EQ(result.out, "tests::a_lowering\ntests::c_lowering\n2 checks\n");
  EXPECT_THAT(ran.names(), IsEmpty());
}

// A failing check is reported with its name and message while the others run on; the details come
// in table order whatever order the checks finished in.
TEST(Runner, FailuresAreReportedAndTheOtherChecksRunOn) {
  for (const std::string threads : {"1", "4"}) {
    SCOPED_TRACE("threads " + threads);
    RanChecks ran;
    int assertion_line = 0;
    const std::vector<CheckEntry> table = {
        ran.entry("tests::first"),
        {"tests::asserts",
         [&] {
           assertion_line = __LINE__ + 1;
           check(false, "!lowered.is_empty()");
         }},
        {"tests::throws_std", [] { throw std::runtime_error("ran out of tiles"); }},
        ran.entry("tests::middle"),
        {"tests::throws_other", [] { throw 7; }},
        ran.entry("tests::last"),
    };
    RunResult result = run(table, {"--test-threads", threads});

    EXPECT_EQ(result.status, EXIT_FAILED);
    EXPECT_EQ(ran.names(), (std::set<std::string>{"tests::first", "tests::last", "tests::middle"}));
    std::vector<std::string> lines = result_lines(result.out);
    std::ranges::sort(lines);
    EXPECT_THAT(lines, ElementsAre("test tests::asserts ... FAILED", "test tests::first ... ok",
                                   "test tests::last ... ok", "test tests::middle ... ok",
                                   "test tests::throws_other ... FAILED",
                                   "test tests::throws_std ... FAILED"));
    EXPECT_THAT(result.out,
                HasSubstr(fmt::format("---- tests::asserts ----\ncheck 'tests::asserts' failed at "
                                      "tests/selfcheck/runner_test.cpp:{}:",
                                      assertion_line)));
    EXPECT_THAT(result.out, HasSubstr(":\nassertion failed: !lowered.is_empty()\n"));
    EXPECT_THAT(result.out, HasSubstr("---- tests::throws_std ----\ncheck 'tests::throws_std' "
                                      "failed:\nran out of tiles\n"));
    EXPECT_THAT(result.out, HasSubstr("---- tests::throws_other ----\ncheck 'tests::throws_other' "
                                      "failed:\nstopped by an exception that is not a "
                                      "std::exception\n"));
    const std::size_t asserts = result.out.find("---- tests::asserts");
    const std::size_t throws_std = result.out.find("---- tests::throws_std");
    const std::size_t throws_other = result.out.find("---- tests::throws_other");
    EXPECT_LT(asserts, throws_std);
    EXPECT_LT(throws_std, throws_other);
    EXPECT_THAT(result.out, HasSubstr("\nfailures:\n    tests::asserts\n    tests::throws_std\n"
                                      "    tests::throws_other\n"));
    EXPECT_EQ(last_line(result.out), "3 passed, 3 failed");
  }
}

TEST(Runner, InvalidCommandLinesGiveAUsageMessageAndStatus101) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-x", "lowering"},
      {"--test-threads", "x"},
      {"--test-threads", "0"},
      {"--test-threads", "-1"},
      {"--test-threads", "2x"},
      {"--test-threads", ""},
      {"--test-threads"},
      {"--test-threads=0"},
      {"--test-threads="},
      {"--test-threads=99999999999999999999999"},
      {"--test-threads=4", "--list", "--unknown"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    RanChecks ran;
    RunResult result = run({ran.entry("tests::lowering")}, arguments);
    EXPECT_EQ(result.status, EXIT_FAILED);
    EXPECT_THAT(result.err, HasSubstr("error: "));
    EXPECT_THAT(result.err, HasSubstr("usage: zem-selfcheck"));
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_THAT(ran.names(), IsEmpty());
  }
}

TEST(Runner, ThreadCountAcceptsBothSpellings) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--test-threads", "2"},
        std::vector<std::string>{"--test-threads=2"},
        std::vector<std::string>{"--test-threads=1", "--test-threads", "3"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    RanChecks ran;
    RunResult result = run({ran.entry("tests::a"), ran.entry("tests::b")}, arguments);
    EXPECT_EQ(result.status, EXIT_ALL_PASSED);
    EXPECT_EQ(ran.names().size(), 2u);
  }
}

TEST(Runner, CommandLineFromMainSkipsTheProgramName) {
  RanChecks ran;
  const std::vector<CheckEntry> table = {ran.entry("tests::lowering"), ran.entry("tests::other")};
  const char* const argv[] = {"zem-selfcheck", "lowering", nullptr};
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_checks(table, 2, argv, out, err), EXIT_ALL_PASSED);
  EXPECT_EQ(ran.names(), std::set<std::string>{"tests::lowering"});
}

TEST(Runner, ThreadNameIsTheCheckNameCutToTheSystemLimit) {
  struct Case {
    std::string check_name;
    std::string thread_name;
  };
  const std::vector<Case> cases = {
      {"tests::a", "tests::a"},
      {"tests::lowering", "tests::lowering"},
      {"tests::lowering_uses_point_schedule", "tests::lowering"},
      {"tests::abcdefg\xC3\xA9xyz", "tests::abcdefg"},  // a two-byte character across the limit
      {std::string("tests::\0hidden", 14), "tests::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread_name);
    EXPECT_EQ(thread_name_for(c.check_name), c.thread_name);
  }

  // Each check reads the name of the thread it runs on.
  std::vector<CheckEntry> table;
  for (const Case& c : cases) {
    table.push_back({c.check_name, [expected = c.thread_name] {
                       char name[16] = {};
                       check_eq(pthread_getname_np(pthread_self(), name, sizeof name), 0);
                       check_eq(std::string(name), expected);
                     }});
  }
  RunResult result = run(table, {});
  EXPECT_EQ(result.status, EXIT_ALL_PASSED) << result.out;
}

TEST(Runner, ChecksRunOffTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  RunResult result = run({{"tests::a",
                           [&] {
                             if (std::this_thread::get_id() == caller) on_caller = true;
                           }}},
                         {"--test-threads", "1"});
  EXPECT_EQ(result.status, EXIT_ALL_PASSED);
  EXPECT_FALSE(on_caller);
}

// Counts the checks running at once and keeps the highest count seen.
class ConcurrencyProbe {
 public:
  // A check that holds its slot a little while, so that any overlap shows.
  std::function<void()> busy_check() {
    return [this] {
      enter();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      leave();
    };
  }
  // A check that passes only once `count` checks run at the same time.
  std::function<void()> rendezvous_check(int count) {
    return [this, count] {
      enter();
      std::unique_lock lock(mutex_);
      const bool met =
          changed_.wait_for(lock, std::chrono::seconds(10), [&] { return highest_ >= count; });
      lock.unlock();
      leave();
      check_msg(met, "the checks did not run at the same time");
    };
  }
  int highest() {
    std::lock_guard lock(mutex_);
    return highest_;
  }

 private:
  void enter() {
    std::lock_guard lock(mutex_);
    highest_ = std::max(highest_, ++active_);
    changed_.notify_all();
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --active_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
  int highest_ = 0;
};

TEST(Runner, OneThreadRunsTheChecksOneAtATimeInTableOrder) {
  ConcurrencyProbe probe;
  std::vector<CheckEntry> table;
  std::vector<std::string> expected_lines;
  for (int i = 0; i < 6; ++i) {
    table.push_back({fmt::format("tests::check_{}", i), probe.busy_check()});
    expected_lines.push_back(fmt::format("test tests::check_{} ... ok", i));
  }
  RunResult result = run(table, {"--test-threads", "1"});
  EXPECT_EQ(result.status, EXIT_ALL_PASSED);
  EXPECT_EQ(probe.highest(), 1);
  EXPECT_EQ(result_lines(result.out), expected_lines);
}

TEST(Runner, ChecksRunConcurrentlyUpToTheLimit) {
  ConcurrencyProbe probe;
  std::vector<CheckEntry> table;
  for (int i = 0; i < 3; ++i) {
    table.push_back({fmt::format("tests::meet_{}", i), probe.rendezvous_check(3)});
  }
  for (int i = 0; i < 6; ++i) {
    table.push_back({fmt::format("tests::busy_{}", i), probe.busy_check()});
  }
  RunResult result = run(table, {"--test-threads=3"});
  EXPECT_EQ(result.status, EXIT_ALL_PASSED) << result.out;
  EXPECT_EQ(probe.highest(), 3);
}

}  // namespace
}  // namespace zem::selfcheck
