#include "zem/compiler/compile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "zem/compiler/encoder.hpp"
#include "zem/log.hpp"

namespace zem::compiler {
namespace {

using Shape = std::vector<std::size_t>;
using ::testing::ElementsAre;

Tensor tensor_of(Shape shape, TensorKind kind = TensorKind::Intermediate) {
  return Tensor{TensorId{0}, "t", DType::F32, std::move(shape), kind, std::nullopt};
}

std::vector<std::uint16_t> tiles_upto(std::size_t n) {
  std::vector<std::uint16_t> tiles;
  for (std::size_t t = 0; t < n; ++t) tiles.push_back(static_cast<std::uint16_t>(t));
  return tiles;
}

std::string error_text(const std::expected<Schedule, CompileError>& result) {
  EXPECT_FALSE(result.has_value());
  if (result.has_value()) return {};
  return std::string(result.error().message());
}

// The default encoder layer under the default options, compiled once for every test that reads it.
class EncoderSchedule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    graph_ = new Graph(encoder_graph(EncoderConfig{}).value());
    auto compiled = compile(*graph_, CompilerOptions{});
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    schedule_ = new Schedule(std::move(*compiled));
  }
  static void TearDownTestSuite() {
    delete schedule_;
    delete graph_;
  }

  static TensorId id_of(const std::string& name) {
    for (const Tensor& tensor : graph_->tensors) {
      if (tensor.name == name) return tensor.id;
    }
    ADD_FAILURE() << "no tensor " << name;
    return TensorId{0};
  }

  static const Graph* graph_;
  static const Schedule* schedule_;
};
const Graph* EncoderSchedule::graph_ = nullptr;
const Schedule* EncoderSchedule::schedule_ = nullptr;

TEST_F(EncoderSchedule, PhasesAreComputeForEveryOperationWithExchangesAt7And12) {
  const Schedule& s = *schedule_;
  ASSERT_EQ(s.phases.size(), 17u);
  std::vector<std::size_t> exchanges;
  std::vector<std::size_t> ops;
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (s.phases[p].exchange()) {
      exchanges.push_back(p);
    } else {
      ops.push_back(s.phases[p].compute()->op.value);
    }
  }
  EXPECT_THAT(exchanges, ElementsAre(7, 12));
  EXPECT_THAT(ops, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14));
  EXPECT_EQ(graph_->ops[s.phases[8].compute()->op.value].name, "attention_context");
  EXPECT_EQ(graph_->ops[s.phases[13].compute()->op.value].name, "ffn_up");
  EXPECT_EQ(s.tile_count, 64);
}

TEST_F(EncoderSchedule, ExchangePhasesCarryTheMissingShares) {
  std::vector<Transfer> softmax;
  for (std::uint16_t t = 0; t < 4; ++t) {
    softmax.push_back(Transfer{t, static_cast<std::uint16_t>(t + 4), TensorId{13}, 1024});
  }
  EXPECT_EQ(schedule_->phases[7].exchange()->transfers, softmax);

  std::vector<Transfer> norm2;
  for (std::uint16_t d = 8; d < 32; ++d) {
    norm2.push_back(Transfer{static_cast<std::uint16_t>(d % 8), d, TensorId{17}, 1024});
  }
  EXPECT_EQ(schedule_->phases[12].exchange()->transfers, norm2);
}

TEST_F(EncoderSchedule, LayoutsFollowTensorSizeKindAndRank) {
  // Tile counts by tensor name.
  const std::pair<std::size_t, std::vector<std::string>> groups[] = {
      {4, {"attention_scores", "attention_softmax"}},
      {8,
       {"input", "norm1", "q", "k", "v", "k_transpose", "attention_context", "attention_projection",
        "attention_residual", "norm2", "ffn_down", "ffn_residual"}},
      {16, {"wq", "wk", "wv", "wo"}},
      {32, {"ffn_up", "ffn_gelu"}},
      {64, {"w1", "w2"}},
  };
  std::map<std::string, std::size_t> tile_counts;
  for (const auto& [count, names] : groups) {
    for (const std::string& name : names) tile_counts[name] = count;
  }
  const std::vector<std::string> weights = {"wq", "wk", "wv", "wo", "w1", "w2"};

  ASSERT_EQ(schedule_->layouts.size(), graph_->tensors.size());
  ASSERT_EQ(graph_->tensors.size(), tile_counts.size());
  for (std::size_t t = 0; t < graph_->tensors.size(); ++t) {
    const Tensor& tensor = graph_->tensors[t];
    SCOPED_TRACE(tensor.name);
    const bool weight = std::find(weights.begin(), weights.end(), tensor.name) != weights.end();
    EXPECT_EQ(schedule_->layouts[t], (Layout{TensorId{t}, tiles_upto(tile_counts.at(tensor.name)),
                                             weight ? Sharding::Columns : Sharding::Rows, 16}));
  }
}

TEST_F(EncoderSchedule, CommandsAreOnePerOutputTileWithTheTailLast) {
  for (const Phase& phase : schedule_->phases) {
    const auto* compute = phase.compute();
    if (!compute) continue;
    const Op& op = graph_->ops[compute->op.value];
    SCOPED_TRACE(op.name);
    ASSERT_EQ(compute->commands.size(), schedule_->layouts[op.output.value].tiles.size());
    for (std::size_t i = 0; i < compute->commands.size(); ++i) {
      const KernelCommand& command = compute->commands[i];
      EXPECT_EQ(command.tile, i);
      EXPECT_EQ(command.specialization.worker_count, 6);
      EXPECT_EQ(command.specialization.role, i + 1 == compute->commands.size() ? "tail" : "body");
    }
  }

  const auto& ffn_up = schedule_->phases[13].compute()->commands;
  ASSERT_EQ(ffn_up.size(), 32u);
  for (std::uint16_t t = 0; t < 32; ++t) {
    EXPECT_EQ(
        ffn_up[t],
        (KernelCommand{t,
                       TensorId{18},
                       {TensorId{17}, TensorId{5}},
                       SpecializationKey{"matmul", {32, 256}, 6, t == 31 ? "tail" : "body", 16}}));
  }
}

TEST_F(EncoderSchedule, HomesComeFirstThenReceiveBuffersAtTheExchangeBase) {
  const auto& allocations = schedule_->allocations;
  ASSERT_EQ(allocations.size(), 388u);

  // Homes tensor by tensor, each over its layout's tiles in order.
  std::size_t i = 0;
  for (const Layout& layout : schedule_->layouts) {
    for (std::uint16_t tile : layout.tiles) {
      ASSERT_LT(i, allocations.size());
      EXPECT_EQ(allocations[i].tensor, layout.tensor);
      EXPECT_EQ(allocations[i].tile, tile);
      EXPECT_EQ(allocations[i].kind, AllocationKind{AllocationKind::Home{}});
      ++i;
    }
  }
  EXPECT_EQ(i, 360u);

  std::vector<Allocation> staging;
  for (std::uint16_t d = 4; d < 8; ++d) {
    staging.push_back({TensorId{13}, d, 0x50000, 1024, 7, 8, AllocationKind::ExchangeStaging{7}});
  }
  for (std::uint16_t d = 8; d < 32; ++d) {
    staging.push_back(
        {TensorId{17}, d, 0x50000, 1024, 12, 13, AllocationKind::ExchangeStaging{12}});
  }
  EXPECT_EQ(std::vector<Allocation>(allocations.begin() + 360, allocations.end()), staging);
}

TEST_F(EncoderSchedule, PeakSramIsTheHighestEndPerTile) {
  std::map<std::uint16_t, std::uint32_t> expected;
  for (std::uint16_t t = 0; t < 64; ++t) {
    expected[t] = t < 8 ? 0xA400 : t < 16 ? 0x9800 : t < 32 ? 0x8C00 : 0x8800;
  }
  EXPECT_EQ(schedule_->peak_sram, expected);
  EXPECT_EQ(peak_bytes(schedule_->peak_sram), 0xA400u);
}

TEST_F(EncoderSchedule, CompilingTwiceGivesEqualSchedules) {
  const auto again = compile(*graph_, CompilerOptions{});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *schedule_);
}

TEST_F(EncoderSchedule, LogsStartPlanAndCompletion) {
  log::CapturingSink sink;
  sink.install();
  ASSERT_TRUE(compile(*graph_, CompilerOptions{}).has_value());
  const std::vector<log::Event> events = sink.events();
  log::uninstall_sink();

  ASSERT_EQ(events.size(), 3u);
  using Fields = std::vector<log::Field>;
  EXPECT_EQ(events[0].target, "zem_compiler");
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "compiling graph");
  EXPECT_EQ(events[0].fields, (Fields{{"operations", 15u}, {"tensors", 22u}, {"tiles", 64u}}));
  EXPECT_EQ(events[1].target, "zem_compiler");
  EXPECT_EQ(events[1].level, log::Level::Debug);
  EXPECT_EQ(events[1].message, "planned tile SRAM");
  EXPECT_EQ(events[1].fields, (Fields{{"peak_bytes", 0xA400u}}));
  EXPECT_EQ(events[2].target, "zem_compiler");
  EXPECT_EQ(events[2].level, log::Level::Info);
  EXPECT_EQ(events[2].message, "graph compilation completed");
  EXPECT_EQ(events[2].fields,
            (Fields{{"phases", 17u}, {"allocations", 388u}, {"peak_bytes", 0xA400u}}));
}

TEST(Compile, AFailedCallLogsOnlyItsStart) {
  Graph graph;  // no outputs
  log::CapturingSink sink;
  sink.install();
  const auto result = compile(graph, CompilerOptions{});
  const std::vector<log::Event> events = sink.events();
  log::uninstall_sink();

  EXPECT_EQ(error_text(result), "graph has no outputs");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "compiling graph");
}

TEST(Compile, OptionsOutsideTheWindowsAreRejected) {
  struct Case {
    const char* what;
    CompilerOptions options;
    bool valid;
  };
  const auto with = [](auto change) {
    CompilerOptions options;
    change(options);
    return options;
  };
  const Case cases[] = {
      {"defaults", CompilerOptions{}, true},
      {"tile_count 0", with([](auto& o) { o.tile_count = 0; }), false},
      {"exchange_base below the receive window", with([](auto& o) { o.exchange_base = 0x4FFFF; }),
       false},
      {"exchange_limit above the receive window", with([](auto& o) { o.exchange_limit = 0x58001; }),
       false},
      {"empty exchange window", with([](auto& o) { o.exchange_base = o.exchange_limit = 0x54000; }),
       false},
      {"data_base below exchange_limit", with([](auto& o) { o.data_base = 0x57FFF; }), false},
      {"empty data window", with([](auto& o) { o.data_limit = o.data_base; }), false},
      {"exchange_limit below data_base", with([](auto& o) { o.exchange_limit = 0x54000; }), true},
      {"exchange_limit at data_base",
       with([](auto& o) { o.exchange_limit = o.data_base = 0x54000; }), true},
      {"data_limit at the top", with([](auto& o) { o.data_limit = 0xFFFFFFFF; }), true},
  };
  const Graph graph = encoder_graph(EncoderConfig{}).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = compile(graph, c.options);
    if (c.valid) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      EXPECT_EQ(error_text(result), "invalid compiler options");
      EXPECT_TRUE(result.error().is<CompileError::Graph>());
    }
  }
}

TEST(Compile, GraphFaultsAreReportedBeforeOptionFaults) {
  Graph graph;
  graph.input("x", {4, 0});
  CompilerOptions options;
  options.tile_count = 0;
  EXPECT_EQ(error_text(compile(graph, options)), "invalid tensor x");
}

// 257 elements span two tiles with 514 bytes each: not a whole number of words, sent whole anyway.
TEST(Compile, A257ElementTensorIsSentAndPlacedIn514ByteShares) {
  Graph graph;
  const TensorId x = graph.input("x", {1, 257});
  const TensorId y = *graph.op("y", OpKind::Reshape{{1, 1028}}, {x}, {1, 1028});
  ASSERT_TRUE(graph.mark_output(y).has_value());
  const auto schedule = compile(graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();

  // y spans 5 tiles, x 2: tiles 2, 3 and 4 receive x's share from tile d mod 2.
  EXPECT_THAT(schedule->phases[0].exchange()->transfers,
              ElementsAre(Transfer{0, 2, x, 514}, Transfer{1, 3, x, 514}, Transfer{0, 4, x, 514}));
  const auto& allocations = schedule->allocations;
  ASSERT_EQ(allocations.size(), 2u + 5u + 3u);
  EXPECT_EQ(allocations[0].size, 528u);
  EXPECT_EQ(allocations[1].size, 528u);
  for (std::size_t i = 7; i < allocations.size(); ++i) {
    EXPECT_EQ(allocations[i].size, 528u);
    EXPECT_EQ(allocations[i].address, 0x50000u);
  }
}

TEST(Compile, EqualTilesWithAnotherShardingNeedNoExchange) {
  Graph graph;
  const TensorId x = graph.input("x", {16, 16});
  const TensorId w = graph.weight("w", {16, 16});
  const TensorId y = *graph.add("y", x, w);
  ASSERT_TRUE(graph.mark_output(y).has_value());
  const auto schedule = compile(graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(schedule->layouts[w.value].sharding, Sharding::Columns);
  EXPECT_EQ(schedule->layouts[y.value].sharding, Sharding::Rows);
  ASSERT_EQ(schedule->phases.size(), 1u);
  EXPECT_NE(schedule->phases[0].compute(), nullptr);
}

TEST(Compile, AnInputListedTwiceIsSentTwiceAndRejected) {
  Graph graph;
  const TensorId x = graph.input("x", {1, 64});
  const TensorId y = *graph.op("y", OpKind::Add{}, {x, x}, {4, 256});
  ASSERT_TRUE(graph.mark_output(y).has_value());
  EXPECT_EQ(error_text(compile(graph, CompilerOptions{})),
            "multiple sends target one tensor region in an epoch");
}

TEST(Compile, SharesBeyondU32AreMemoryErrorsNotTruncatedSizes) {
  struct Case {
    const char* what;
    Shape shape;
  };
  // 2^32 bytes would truncate to a zero-byte region; the last shape's element count does not
  // even fit a machine word.
  const Case cases[] = {
      {"exactly 2^32 bytes", {std::size_t{1} << 30}},
      {"2^34 bytes", {std::size_t{1} << 16, std::size_t{1} << 16}},
      {"beyond a machine word", {std::size_t{1} << 40, std::size_t{1} << 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph graph;
    const TensorId small = graph.input("small", {4});
    const TensorId big = graph.input("big", c.shape);
    const TensorId y = *graph.op("y", OpKind::Add{}, {small, big}, {4});
    ASSERT_TRUE(graph.mark_output(y).has_value());
    CompilerOptions options;
    options.tile_count = 1;
    const auto result = compile(graph, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<CompileError::Memory>());
    EXPECT_EQ(result.error().message(), "tile 0 exceeds data limit allocating big");
  }
}

TEST(Compile, ADataWindowAtTheTopOfTheAddressSpaceOverflows) {
  Graph graph;
  const TensorId x = graph.input("x", {256});
  const TensorId y = *graph.gelu("y", x);
  ASSERT_TRUE(graph.mark_output(y).has_value());
  CompilerOptions options;
  options.data_base = 0xFFFFFF00;
  options.data_limit = 0xFFFFFFFF;
  const auto result = compile(graph, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::memory("address overflow"));
}

TEST(ChooseLayout, TilesGrowPerKibUpToTheTileCount) {
  struct Case {
    Shape shape;
    std::uint16_t tile_count;
    std::size_t tiles;
  };
  const Case cases[] = {
      {{256}, 64, 1},
      {{257}, 64, 2},
      {{16128}, 64, 63},
      {{16129}, 64, 64},
      {{std::size_t{1} << 24, std::size_t{1} << 24}, 64, 64},
      {{std::numeric_limits<std::size_t>::max(), 2}, 64, 64},
      {{1}, 64, 1},
      {{100000}, 7, 7},
      {{100000}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << fmt::format("{} on {} tiles", c.shape, c.tile_count));
    EXPECT_EQ(choose_layout(tensor_of(c.shape), c.tile_count).tiles, tiles_upto(c.tiles));
  }
}

TEST(ChooseLayout, ShardingFollowsKindAndRank) {
  struct Case {
    Shape shape;
    TensorKind kind;
    Sharding sharding;
  };
  const Case cases[] = {
      {{8, 8}, TensorKind::Weight, Sharding::Columns},
      {{8, 8}, TensorKind::Input, Sharding::Rows},
      {{8, 8}, TensorKind::Output, Sharding::Rows},
      {{8, 8, 8}, TensorKind::Weight, Sharding::Heads},
      {{2, 8, 8, 8}, TensorKind::Intermediate, Sharding::Heads},
      {{8}, TensorKind::Weight, Sharding::Replicated},
      {{8}, TensorKind::Intermediate, Sharding::Replicated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << fmt::format("{}", c.shape));
    Tensor tensor = tensor_of(c.shape, c.kind);
    tensor.id = TensorId{9};
    const Layout layout = choose_layout(tensor, 64);
    EXPECT_EQ(layout.sharding, c.sharding);
    EXPECT_EQ(layout.tensor, TensorId{9});
    EXPECT_EQ(layout.alignment, 16u);
  }
}

TEST(WorkerCount, SixFrom96ElementsUp) {
  EXPECT_EQ(worker_count(tensor_of({95})), 1);
  EXPECT_EQ(worker_count(tensor_of({96})), 6);
  EXPECT_EQ(worker_count(tensor_of({1, 1})), 1);
  EXPECT_EQ(worker_count(tensor_of({std::size_t{1} << 40, std::size_t{1} << 40})), 6);
}

TEST(OperationName, NamesEveryKind) {
  EXPECT_EQ(operation_name(OpKind::MatMul{}), "matmul");
  EXPECT_EQ(operation_name(OpKind::Add{}), "add");
  EXPECT_EQ(operation_name(OpKind::Mul{}), "mul");
  EXPECT_EQ(operation_name(OpKind::Reshape{{4}}), "reshape");
  EXPECT_EQ(operation_name(OpKind::Transpose{{1, 0}}), "transpose");
  EXPECT_EQ(operation_name(OpKind::LayerNorm{1e-5f}), "layer_norm");
  EXPECT_EQ(operation_name(OpKind::Softmax{1}), "softmax");
  EXPECT_EQ(operation_name(OpKind::Gelu{}), "gelu");
}

TEST(ValidateTransfers, RejectsSelfSendsEmptyCopiesAndDoubleTargets) {
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"fan-out of one tensor", {{0, 1, TensorId{3}, 64}, {0, 2, TensorId{3}, 64}}, nullptr},
      {"two tensors to one tile", {{0, 1, TensorId{3}, 64}, {0, 1, TensorId{4}, 64}}, nullptr},
      {"odd byte count", {{0, 1, TensorId{3}, 514}}, nullptr},
      {"self send",
       {{0, 1, TensorId{3}, 64}, {2, 2, TensorId{3}, 64}},
       "invalid exchange transfer"},
      {"zero bytes", {{0, 1, TensorId{3}, 0}}, "invalid exchange transfer"},
      {"one region from two sources",
       {{0, 2, TensorId{3}, 64}, {1, 2, TensorId{3}, 64}},
       "multiple sends target one tensor region in an epoch"},
      {"the same transfer twice",
       {{0, 2, TensorId{3}, 64}, {0, 2, TensorId{3}, 64}},
       "multiple sends target one tensor region in an epoch"},
      {"first fault in list order wins",
       {{0, 2, TensorId{3}, 64}, {1, 2, TensorId{3}, 64}, {5, 5, TensorId{3}, 64}},
       "multiple sends target one tensor region in an epoch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = validate_transfers(c.transfers);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CompileError::graph(c.error));
    }
  }
}

TEST(PeakSram, CountsFromTheLowerWindowBase) {
  const std::vector<Allocation> allocations = {
      {TensorId{0}, 3, 0x58000, 0x400, 0, 1, AllocationKind::Home{}},
      {TensorId{1}, 3, 0x50000, 0x100, 0, 1, AllocationKind::ExchangeStaging{0}},
      {TensorId{2}, 1, 0x50000, 0x40, 0, 1, AllocationKind::ExchangeStaging{0}},
      {TensorId{3}, 3, 0x58000, 0x200, 2, 3, AllocationKind::Home{}},
  };
  EXPECT_EQ(peak_sram(allocations, CompilerOptions{}),
            (std::map<std::uint16_t, std::uint32_t>{{1, 0x40}, {3, 0x8400}}));
  EXPECT_EQ(peak_sram({}, CompilerOptions{}), (std::map<std::uint16_t, std::uint32_t>{}));
  EXPECT_EQ(peak_bytes({}), 0u);
}

}  // namespace
}  // namespace zem::compiler
