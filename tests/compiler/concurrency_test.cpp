// The libraries may be called from several threads at once, each call with its own values or
// with shared read-only ones, while a sink records their events. Run under ThreadSanitizer (the
// "tsan" preset) this shows that they share nothing but the logging facade, and that the facade
// loses or mixes no event.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zem/compiler.hpp"
#include "zem/exchange.hpp"
#include "zem/log.hpp"

namespace zem::compiler {
namespace {

using exchange::Topology;

constexpr std::size_t kThreads = 8;
constexpr std::size_t kRounds = 3;

// Everything one round does; every result is compared with the same work done on one thread.
struct RoundResult {
  std::expected<Schedule, CompileError> schedule = std::unexpected(CompileError::graph("not run"));
  std::expected<std::vector<LoweredExchangePhase>, CompileError> exchanges =
      std::unexpected(CompileError::graph("not run"));
  std::size_t programs = 0;
  std::size_t program_steps = 0;
  std::expected<std::vector<LoweredExchangePhase>, CompileError> gemm_exchanges =
      std::unexpected(CompileError::graph("not run"));
  std::expected<std::uint32_t, CompileError> region =
      std::unexpected(CompileError::graph("not run"));
  std::expected<std::vector<float>, CompileError> reference =
      std::unexpected(CompileError::graph("not run"));
};

RoundResult run_round(const Graph& shared_graph, const Topology& shared_topology) {
  RoundResult result;
  result.schedule = compile(shared_graph, CompilerOptions::default_options());
  if (!result.schedule) {
    return result;
  }
  result.exchanges = result.schedule->lower_exchanges(shared_topology);
  // A topology of the thread's own beside the shared one.
  const auto programs = result.schedule->lower_tile_programs(Topology::kavo());
  if (programs) {
    result.programs = programs->size();
    for (const LoweredTileProgram& program : *programs) {
      result.program_steps += program.steps.size();
    }
  }

  const auto gemm = plan_blocked_gemm(BlockedGemmConfig{128, 64, 1472, 0xA0000, 0xE8000});
  if (gemm) {
    result.gemm_exchanges = gemm->schedule.lower_exchanges(shared_topology);
    result.region = find_free_region(gemm->schedule.allocations, 0, 256, 0, 1,
                                     MemoryConstraint{0x50000, 0x54000, 32, MemoryPlacement::High});
  }

  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  std::vector<float> input(32);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  }
  if (const auto weights = EncoderWeights::deterministic(config)) {
    result.reference = encoder_reference(config, input, *weights);
  }
  return result;
}

std::map<std::string, std::size_t> count_by_message(const std::vector<log::Event>& events) {
  std::map<std::string, std::size_t> counts;
  for (const log::Event& event : events) {
    ++counts[event.message];
  }
  return counts;
}

class ConcurrencyTest : public testing::Test {
 protected:
  void TearDown() override { log::uninstall_sink(); }

  log::CapturingSink sink_;
};

TEST_F(ConcurrencyTest, CompilesAndLowersFromManyThreadsWithACapturingSink) {
  const auto graph = encoder_graph(EncoderConfig::default_config());
  ASSERT_TRUE(graph.has_value()) << graph.error();
  const Topology topology = Topology::kavo();

  sink_.install();
  const RoundResult expected = run_round(*graph, topology);
  ASSERT_TRUE(expected.schedule.has_value()) << expected.schedule.error();
  ASSERT_TRUE(expected.exchanges.has_value()) << expected.exchanges.error();
  ASSERT_EQ(expected.programs, 64u);
  ASSERT_TRUE(expected.gemm_exchanges.has_value()) << expected.gemm_exchanges.error();
  ASSERT_TRUE(expected.region.has_value()) << expected.region.error();
  ASSERT_TRUE(expected.reference.has_value()) << expected.reference.error();
  const std::map<std::string, std::size_t> events_per_round = count_by_message(sink_.events());
  ASSERT_FALSE(events_per_round.empty());
  sink_.clear();

  std::vector<std::vector<RoundResult>> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t round = 0; round < kRounds; ++round) {
          results[t].push_back(run_round(*graph, topology));
        }
      });
    }
  }

  for (std::size_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), kRounds);
    for (std::size_t round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(testing::Message() << "thread " << t << ", round " << round);
      const RoundResult& got = results[t][round];
      EXPECT_EQ(got.schedule, expected.schedule);
      EXPECT_EQ(got.exchanges, expected.exchanges);
      EXPECT_EQ(got.programs, expected.programs);
      EXPECT_EQ(got.program_steps, expected.program_steps);
      EXPECT_EQ(got.gemm_exchanges, expected.gemm_exchanges);
      EXPECT_EQ(got.region, expected.region);
      EXPECT_EQ(got.reference, expected.reference);
    }
  }

  // Every event of every call arrived once and whole.
  const std::vector<log::Event> events = sink_.events();
  std::map<std::string, std::size_t> expected_counts;
  for (const auto& [message, count] : events_per_round) {
    expected_counts[message] = count * kThreads * kRounds;
  }
  EXPECT_EQ(count_by_message(events), expected_counts);
  for (const log::Event& event : sink_.with_message("compiling graph")) {
    ASSERT_EQ(event.fields.size(), 3u);
    EXPECT_EQ(event.fields[0], (log::Field{"operations", std::uint64_t{15}}));
    EXPECT_EQ(event.fields[1], (log::Field{"tensors", std::uint64_t{22}}));
    EXPECT_EQ(event.fields[2], (log::Field{"tiles", std::uint64_t{64}}));
  }
}

}  // namespace
}  // namespace zem::compiler
