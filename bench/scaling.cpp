// How compile, the SRAM planner and schedule lowering grow with their work: a stack of encoder
// layers compiled for the 1472 tiles of the board preset and lowered into tile programs, the SRAM
// planner against the literal first-fit search it must agree with, and single exchange phases of
// n fan-out groups. Every benchmark reports its time per unit of work (per layer, per group), and
// the run ends with the ratios between the smallest and the largest sizes.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <numeric>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "support/literal_sram.hpp"
#include "support/one_phase_schedule.hpp"
#include "support/split_mix.hpp"
#include "zem/compiler.hpp"
#include "zem/exchange/topology.hpp"

namespace {

using namespace zem::compiler;
using zem::test_support::literal_plan_memory;
using zem::test_support::one_phase_schedule;
using zem::test_support::SplitMix;

constexpr std::uint16_t kTiles = 1472;

// ---------------------------------------------------------------------------------------------
// The encoder stack.

EncoderConfig stack_config() { return EncoderConfig{128, 768, 12, 3072}; }

CompilerOptions stack_options() {
  CompilerOptions options;
  options.tile_count = kTiles;
  return options;
}

// One encoder layer per step, each built like the single encoder-layer graph (its six weights,
// then its fifteen operations), layer i reading the residual output of layer i - 1. Only the last
// layer's output is a graph output.
std::expected<Graph, CompileError> encoder_stack(std::size_t layers, EncoderConfig config) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  Graph graph;
  TensorId x = graph.input("input", {s, h});
  for (std::size_t layer = 0; layer < layers; ++layer) {
    const auto name = [&](std::string_view base) { return fmt::format("layer{}.{}", layer, base); };
    const TensorId wq = graph.weight(name("wq"), {h, h});
    const TensorId wk = graph.weight(name("wk"), {h, h});
    const TensorId wv = graph.weight(name("wv"), {h, h});
    const TensorId wo = graph.weight(name("wo"), {h, h});
    const TensorId w1 = graph.weight(name("w1"), {h, f});
    const TensorId w2 = graph.weight(name("w2"), {f, h});
    std::expected<TensorId, CompileError> result;
#define ZEM_STEP(var, expr)                            \
  result = (expr);                                     \
  if (!result) return std::unexpected(result.error()); \
  const TensorId var = *result
    ZEM_STEP(norm1, graph.layer_norm(name("norm1"), x, kLayerNormEpsilon));
    ZEM_STEP(q, graph.matmul(name("q"), norm1, wq));
    ZEM_STEP(k, graph.matmul(name("k"), norm1, wk));
    ZEM_STEP(v, graph.matmul(name("v"), norm1, wv));
    ZEM_STEP(k_transpose, graph.transpose(name("k_transpose"), k, {1, 0}));
    ZEM_STEP(scores, graph.matmul(name("attention_scores"), q, k_transpose));
    ZEM_STEP(softmax, graph.softmax(name("attention_softmax"), scores, 1));
    ZEM_STEP(context, graph.matmul(name("attention_context"), softmax, v));
    ZEM_STEP(projection, graph.matmul(name("attention_projection"), context, wo));
    ZEM_STEP(residual, graph.add(name("attention_residual"), x, projection));
    ZEM_STEP(norm2, graph.layer_norm(name("norm2"), residual, kLayerNormEpsilon));
    ZEM_STEP(up, graph.matmul(name("ffn_up"), norm2, w1));
    ZEM_STEP(gelu, graph.gelu(name("ffn_gelu"), up));
    ZEM_STEP(down, graph.matmul(name("ffn_down"), gelu, w2));
    ZEM_STEP(output, graph.add(name("ffn_residual"), residual, down));
#undef ZEM_STEP
    x = output;
  }
  if (auto marked = graph.mark_output(x); !marked) {
    return std::unexpected(marked.error());
  }
  return graph;
}

// The graph and schedule of every stack height, built once per process and shared by the
// benchmarks of that height.
struct CompiledStack {
  Graph graph;
  Schedule schedule;
};

// The stack of the benchmark's height, or nothing after marking the run as failed.
const CompiledStack* compiled_stack(benchmark::State& state) {
  static std::map<std::size_t, CompiledStack> stacks;
  const auto layers = static_cast<std::size_t>(state.range(0));
  if (auto found = stacks.find(layers); found != stacks.end()) {
    return &found->second;
  }
  auto graph = encoder_stack(layers, stack_config());
  if (!graph) {
    state.SkipWithError(fmt::format("encoder stack: {}", graph.error()).c_str());
    return nullptr;
  }
  auto schedule = compile(*graph, stack_options());
  if (!schedule) {
    state.SkipWithError(fmt::format("compile: {}", schedule.error()).c_str());
    return nullptr;
  }
  return &stacks.emplace(layers, CompiledStack{std::move(*graph), std::move(*schedule)})
              .first->second;
}

// Frees a result with the clock stopped: releasing a schedule or tile programs of hundreds of
// megabytes is the caller's cost, not that of the call being measured.
template <typename T>
void discard(benchmark::State& state, T& value) {
  state.PauseTiming();
  { const T dropped = std::move(value); }
  state.ResumeTiming();
}

// Time per unit of work, from CPU time: the figure whose growth the targets bound.
benchmark::Counter per_item(double items) {
  return benchmark::Counter(
      items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Compile(benchmark::State& state) {
  const auto layers = static_cast<std::size_t>(state.range(0));
  auto graph = encoder_stack(layers, stack_config());
  if (!graph) {
    state.SkipWithError(fmt::format("{}", graph.error()).c_str());
    return;
  }
  const CompilerOptions options = stack_options();
  std::size_t phases = 0;
  for (auto _ : state) {
    auto schedule = compile(*graph, options);
    if (!schedule) {
      state.SkipWithError(fmt::format("{}", schedule.error()).c_str());
      return;
    }
    phases = schedule->phases.size();
    benchmark::DoNotOptimize(schedule);
    discard(state, schedule);
  }
  state.counters["phases"] = static_cast<double>(phases);
  state.counters["per_layer"] = per_item(static_cast<double>(layers));
}

// Puts the process where a compiler run stands when it first lowers a schedule: the memory that
// earlier calls freed goes back to the system, so the call takes fresh pages for its result as a
// first call does, and reading twice as many bytes as the machine's largest cache holds (at least
// 64 MiB) pushes the schedule out of the caches as far as reading can. Without the first step a
// small stack would recycle its last result's pages, still cached, while a large one pays for
// fresh ones.
void start_like_a_first_call() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  static const std::vector<std::uint64_t> buffer = [] {
    std::size_t largest = 0;
    for (const auto& cache : benchmark::CPUInfo::Get().caches) {
      largest = std::max(largest, static_cast<std::size_t>(std::max(cache.size, 0)));
    }
    const std::size_t bytes = std::max<std::size_t>(2 * largest, std::size_t{64} << 20);
    return std::vector<std::uint64_t>(bytes / sizeof(std::uint64_t), 1);
  }();
  std::uint64_t sum = 0;
  for (const std::uint64_t word : buffer) {
    sum += word;
  }
  benchmark::DoNotOptimize(sum);
}

// Lowers the stack of the benchmark's height with `lower` again and again and reports the time
// per layer; with `first_call`, each call starts as a compiler's first call would.
template <typename Lower>
void lower_stack(benchmark::State& state, Lower lower, bool first_call) {
  const auto layers = static_cast<std::size_t>(state.range(0));
  const CompiledStack* stack = compiled_stack(state);
  if (stack == nullptr) {
    return;
  }
  const auto topology = zem::exchange::Topology::kavo();
  for (auto _ : state) {
    if (first_call) {
      state.PauseTiming();
      start_like_a_first_call();
      state.ResumeTiming();
    }
    auto lowered = lower(stack->schedule, topology);
    if (!lowered) {
      state.SkipWithError(fmt::format("{}", lowered.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered);
    discard(state, lowered);
  }
  state.counters["per_layer"] = per_item(static_cast<double>(layers));
}

auto lower_tile_programs(const Schedule& schedule, const zem::exchange::Topology& topology) {
  return schedule.lower_tile_programs(topology);
}

// Repeated calls on one schedule: a small stack's schedule and results stay in the caches from
// one call to the next, a large stack's cannot.
void BM_LowerTilePrograms(benchmark::State& state) {
  lower_stack(state, lower_tile_programs, false);
}

// Every call starts as the first call of a compiler run would, whatever the stack's size.
void BM_LowerTileProgramsFirstCall(benchmark::State& state) {
  lower_stack(state, lower_tile_programs, true);
}

// The exchange half of tile-program lowering on its own.
void BM_LowerStackExchanges(benchmark::State& state) {
  lower_stack(
      state,
      [](const Schedule& schedule, const zem::exchange::Topology& topology) {
        return schedule.lower_exchanges(topology);
      },
      false);
}

// The allocation index that both lowerings build over the whole plan.
void BM_StackAllocationIndex(benchmark::State& state) {
  const auto layers = static_cast<std::size_t>(state.range(0));
  const CompiledStack* stack = compiled_stack(state);
  if (stack == nullptr) {
    return;
  }
  for (auto _ : state) {
    AllocationIndex index(stack->schedule.allocations);
    benchmark::DoNotOptimize(index);
  }
  state.counters["per_layer"] = per_item(static_cast<double>(layers));
}

// ---------------------------------------------------------------------------------------------
// The SRAM planner and its literal baseline.

// Plans the stack's memory with `planner` again and again; with `compare`, the first plan must be
// the compiled schedule's allocation list, allocation for allocation.
template <typename Planner>
void plan_stack_memory(benchmark::State& state, Planner planner, bool compare) {
  const auto layers = static_cast<std::size_t>(state.range(0));
  const CompiledStack* stack = compiled_stack(state);
  if (stack == nullptr) {
    return;
  }
  const CompilerOptions options = stack_options();
  bool checked = !compare;
  for (auto _ : state) {
    auto plan = planner(stack->graph, stack->schedule.layouts, stack->schedule.phases, options);
    if (!plan) {
      state.SkipWithError(fmt::format("{}", plan.error()).c_str());
      return;
    }
    if (!checked) {
      checked = true;
      if (*plan != stack->schedule.allocations) {
        state.SkipWithError("the planner's allocation list differs from the literal search's");
        return;
      }
    }
    benchmark::DoNotOptimize(plan);
  }
  state.counters["allocations"] = static_cast<double>(stack->schedule.allocations.size());
  state.counters["per_layer"] = per_item(static_cast<double>(layers));
}

void BM_SramPlan(benchmark::State& state) { plan_stack_memory(state, plan_memory, false); }

void BM_SramPlanLiteral(benchmark::State& state) {
  plan_stack_memory(state, literal_plan_memory, true);
}

// ---------------------------------------------------------------------------------------------
// Exchange lowering of one phase.

struct GroupShape {
  std::uint16_t source = 0;
  std::vector<std::uint16_t> destinations;
  std::uint32_t bytes = 0;
};

// One exchange phase of 1472 tiles in which group g sends tensor g from its source to every
// destination.
Schedule exchange_phase_schedule(const std::vector<GroupShape>& groups) {
  std::vector<Transfer> transfers;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::uint16_t destination : groups[g].destinations) {
      transfers.push_back(Transfer{groups[g].source, destination, TensorId{g}, groups[g].bytes});
    }
  }
  return one_phase_schedule(std::move(transfers), kTiles);
}

// n one-destination groups between disjoint tile pairs spread evenly over the board, like the
// all-tile matching; beyond 736 groups every pair sends both ways (two slots).
std::vector<GroupShape> pair_groups(std::size_t n) {
  const std::size_t pairs = std::min<std::size_t>(n, kTiles / 2);
  std::vector<GroupShape> groups;
  for (std::size_t g = 0; g < n; ++g) {
    const std::size_t pair = g % pairs;
    const auto low = static_cast<std::uint16_t>(2 * (pair * (kTiles / 2) / pairs));
    const auto high = static_cast<std::uint16_t>(low + 1);
    const bool back = g >= pairs;
    groups.push_back(GroupShape{back ? high : low, {back ? low : high}, 1024});
  }
  return groups;
}

// n groups from distinct random sources, each to 1 to 4 random destinations, of 1 to 64 words. No
// tile receives more than three groups, which keeps the conflict graph sparse and the slots few
// enough for every multicast start to stay within the encoder's cycle limit.
std::vector<GroupShape> fanout_groups(std::size_t n, std::uint64_t seed) {
  SplitMix rng(seed);
  std::vector<std::uint16_t> tiles(kTiles);
  std::iota(tiles.begin(), tiles.end(), std::uint16_t{0});
  for (std::size_t i = tiles.size() - 1; i > 0; --i) {
    std::swap(tiles[i], tiles[rng.below(i + 1)]);
  }
  std::vector<int> received(kTiles, 0);
  std::vector<GroupShape> groups;
  for (std::size_t g = 0; g < n; ++g) {
    GroupShape group{tiles[g], {}, static_cast<std::uint32_t>(4 * (1 + rng.below(64)))};
    const std::size_t fanout = 1 + rng.below(4);
    while (group.destinations.size() < fanout) {
      const auto d = static_cast<std::uint16_t>(rng.below(kTiles));
      if (d == group.source || received[d] >= 3 ||
          std::find(group.destinations.begin(), group.destinations.end(), d) !=
              group.destinations.end()) {
        continue;
      }
      ++received[d];
      group.destinations.push_back(d);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

void lower_exchange_phase(benchmark::State& state, const std::vector<GroupShape>& groups) {
  const Schedule schedule = exchange_phase_schedule(groups);
  const auto topology = zem::exchange::Topology::kavo();
  std::size_t slots_cycles = 0;
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(topology);
    if (!lowered) {
      state.SkipWithError(fmt::format("{}", lowered.error()).c_str());
      return;
    }
    slots_cycles = lowered->front().cost.estimated_cycles;
    benchmark::DoNotOptimize(lowered);
  }
  state.counters["cycles"] = static_cast<double>(slots_cycles);
  state.counters["per_group"] = per_item(static_cast<double>(groups.size()));
}

void BM_LowerExchangesPairs(benchmark::State& state) {
  lower_exchange_phase(state, pair_groups(static_cast<std::size_t>(state.range(0))));
}

void BM_LowerExchangesFanout(benchmark::State& state) {
  lower_exchange_phase(state,
                       fanout_groups(static_cast<std::size_t>(state.range(0)), 0x5eed0fa17ull));
}

BENCHMARK(BM_Compile)->Arg(1)->Arg(4)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerTilePrograms)->Arg(1)->Arg(4)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond);
// Evicting the caches takes far longer than a small call, so these runs stop sooner.
BENCHMARK(BM_LowerTileProgramsFirstCall)
    ->Arg(1)
    ->Arg(4)
    ->Arg(12)
    ->Arg(24)
    ->MinTime(0.1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerStackExchanges)->Arg(1)->Arg(4)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackAllocationIndex)->Arg(1)->Arg(4)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SramPlan)->Arg(1)->Arg(4)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SramPlanLiteral)->Arg(1)->Arg(4)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerExchangesPairs)
    ->Arg(92)
    ->Arg(184)
    ->Arg(368)
    ->Arg(736)
    ->Arg(1472)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LowerExchangesFanout)
    ->Arg(92)
    ->Arg(184)
    ->Arg(368)
    ->Arg(736)
    ->Arg(1472)
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// The ratios of the targets, read off the runs of this process.

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The median when there are repetitions, else the one run.
      const bool wanted =
          run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1;
      if (!wanted || run.error_occurred) {
        continue;
      }
      const std::string key = run.run_name.function_name + "/" + run.run_name.args;
      for (const auto& [name, counter] : run.counters) {
        values_[key + ":" + name] = counter.value;
      }
    }
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\nratio                                                value   target\n";
    line(out, "lower_tile_programs per layer, L=24 / L=1, first calls",
         "BM_LowerTileProgramsFirstCall/24:per_layer", "BM_LowerTileProgramsFirstCall/1:per_layer",
         "<= 1.5");
    line(out, "lower_tile_programs per layer, L=24 / L=1, repeated calls",
         "BM_LowerTilePrograms/24:per_layer", "BM_LowerTilePrograms/1:per_layer", "report");
    line(out, "lower_exchanges per group, pairs n=1472 / n=92",
         "BM_LowerExchangesPairs/1472:per_group", "BM_LowerExchangesPairs/92:per_group", "<= 2");
    line(out, "lower_exchanges per group, fan-outs n=1472 / n=92",
         "BM_LowerExchangesFanout/1472:per_group", "BM_LowerExchangesFanout/92:per_group", "<= 2");
    line(out, "SRAM plan at L=24, literal search / planner", "BM_SramPlanLiteral/24:per_layer",
         "BM_SramPlan/24:per_layer", ">= 10");
    line(out, "SRAM plan per layer, L=24 / L=1", "BM_SramPlan/24:per_layer",
         "BM_SramPlan/1:per_layer", "report");
    line(out, "literal SRAM search per layer, L=24 / L=1", "BM_SramPlanLiteral/24:per_layer",
         "BM_SramPlanLiteral/1:per_layer", "report");
    line(out, "compile per layer, L=24 / L=1", "BM_Compile/24:per_layer", "BM_Compile/1:per_layer",
         "report");
  }

 private:
  void line(std::ostream& out, std::string_view label, const std::string& numerator,
            const std::string& denominator, std::string_view target) const {
    const auto top = values_.find(numerator);
    const auto bottom = values_.find(denominator);
    if (top == values_.end() || bottom == values_.end() || bottom->second == 0) {
      out << fmt::format("{:<52} {:>6}   {}\n", label, "-", target);
      return;
    }
    out << fmt::format("{:<52} {:>6.2f}   {}\n", label, top->second / bottom->second, target);
  }

  std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
