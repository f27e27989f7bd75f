#include "zem/compiler/encoder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zem::compiler {
namespace {

using Shape = std::vector<std::size_t>;

EncoderConfig config(std::size_t sequence, std::size_t hidden, std::size_t heads,
                     std::size_t feed_forward) {
  return EncoderConfig{sequence, hidden, heads, feed_forward};
}

Graph build(EncoderConfig c) {
  auto graph = encoder_graph(c);
  EXPECT_TRUE(graph.has_value()) << graph.error();
  return graph.has_value() ? *std::move(graph) : Graph{};
}

// The parts of a graph that must be reproduced exactly, as comparable text.
std::string describe(const Graph& graph) {
  std::string text;
  for (const Tensor& t : graph.tensors) {
    text +=
        fmt::format("{} {} {} [{}] {}\n", t.id, t.name, static_cast<int>(t.kind),
                    fmt::join(t.shape, ", "), t.producer ? fmt::format("{}", *t.producer) : "-");
  }
  for (const Op& op : graph.ops) {
    text += fmt::format("{} {} {} {} -> {}\n", op.id, op.name, op.kind.value.index(),
                        fmt::join(op.inputs, ", "), op.output);
  }
  text += fmt::format("outputs {}\n", fmt::join(graph.outputs, ", "));
  return text;
}

TEST(EncoderConfig, DefaultDimensions) {
  const EncoderConfig c = EncoderConfig::default_config();
  EXPECT_EQ(c.sequence, 32u);
  EXPECT_EQ(c.hidden, 64u);
  EXPECT_EQ(c.heads, 4u);
  EXPECT_EQ(c.feed_forward, 256u);
}

TEST(EncoderGraph, DefaultLayerHasTheDesignedTensorsAndOperations) {
  const Graph graph = build(EncoderConfig::default_config());
  struct TensorRow {
    std::string name;
    TensorKind kind;
    Shape shape;
  };
  const std::vector<TensorRow> tensors{
      {"input", TensorKind::Input, {32, 64}},
      {"wq", TensorKind::Weight, {64, 64}},
      {"wk", TensorKind::Weight, {64, 64}},
      {"wv", TensorKind::Weight, {64, 64}},
      {"wo", TensorKind::Weight, {64, 64}},
      {"w1", TensorKind::Weight, {64, 256}},
      {"w2", TensorKind::Weight, {256, 64}},
      {"norm1", TensorKind::Intermediate, {32, 64}},
      {"q", TensorKind::Intermediate, {32, 64}},
      {"k", TensorKind::Intermediate, {32, 64}},
      {"v", TensorKind::Intermediate, {32, 64}},
      {"k_transpose", TensorKind::Intermediate, {64, 32}},
      {"attention_scores", TensorKind::Intermediate, {32, 32}},
      {"attention_softmax", TensorKind::Intermediate, {32, 32}},
      {"attention_context", TensorKind::Intermediate, {32, 64}},
      {"attention_projection", TensorKind::Intermediate, {32, 64}},
      {"attention_residual", TensorKind::Intermediate, {32, 64}},
      {"norm2", TensorKind::Intermediate, {32, 64}},
      {"ffn_up", TensorKind::Intermediate, {32, 256}},
      {"ffn_gelu", TensorKind::Intermediate, {32, 256}},
      {"ffn_down", TensorKind::Intermediate, {32, 64}},
      {"ffn_residual", TensorKind::Output, {32, 64}},
  };
  ASSERT_EQ(graph.tensors.size(), 22u);
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    SCOPED_TRACE(tensors[i].name);
    const Tensor& t = graph.tensors[i];
    EXPECT_EQ(t.id, TensorId{i});
    EXPECT_EQ(t.name, tensors[i].name);
    EXPECT_EQ(t.kind, tensors[i].kind);
    EXPECT_EQ(t.shape, tensors[i].shape);
    // Operation k outputs tensor k + 7; the seven leaves have no producer.
    EXPECT_EQ(t.producer, i < 7 ? std::nullopt : std::optional<OpId>(OpId{i - 7}));
  }

  struct OpRow {
    std::size_t kind_index;
    std::vector<std::size_t> inputs;
  };
  const std::size_t matmul = 0, add = 1, transpose = 4, layer_norm = 5, softmax = 6, gelu = 7;
  const std::vector<OpRow> ops{
      {layer_norm, {0}}, {matmul, {7, 1}},  {matmul, {7, 2}},   {matmul, {7, 3}},
      {transpose, {9}},  {matmul, {8, 11}}, {softmax, {12}},    {matmul, {13, 10}},
      {matmul, {14, 4}}, {add, {0, 15}},    {layer_norm, {16}}, {matmul, {17, 5}},
      {gelu, {18}},      {matmul, {19, 6}}, {add, {16, 20}},
  };
  ASSERT_EQ(graph.ops.size(), 15u);
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const Op& op = graph.ops[k];
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.id, OpId{k});
    EXPECT_EQ(op.name, graph.tensors[k + 7].name);
    EXPECT_EQ(op.output, TensorId{k + 7});
    EXPECT_EQ(op.kind.value.index(), ops[k].kind_index);
    std::vector<TensorId> inputs;
    for (std::size_t input : ops[k].inputs) inputs.push_back(TensorId{input});
    EXPECT_EQ(op.inputs, inputs);
  }

  // Both normalisations carry the f32 nearest to 1e-5, bit for bit.
  for (std::size_t k : {0u, 10u}) {
    const auto* norm = std::get_if<OpKind::LayerNorm>(&graph.ops[k].kind.value);
    ASSERT_NE(norm, nullptr);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(norm->epsilon), 0x3727C5ACu);
  }
  const auto* permutation = std::get_if<OpKind::Transpose>(&graph.ops[4].kind.value);
  ASSERT_NE(permutation, nullptr);
  EXPECT_EQ(permutation->permutation, (Shape{1, 0}));
  const auto* softmax_kind = std::get_if<OpKind::Softmax>(&graph.ops[6].kind.value);
  ASSERT_NE(softmax_kind, nullptr);
  EXPECT_EQ(softmax_kind->axis, 1u);

  EXPECT_EQ(graph.outputs, (std::vector<TensorId>{TensorId{21}}));
  const auto valid = graph.validate();
  EXPECT_TRUE(valid.has_value()) << valid.error();
}

TEST(EncoderGraph, InvalidDimensionsAreRejected) {
  for (const EncoderConfig& c :
       {config(32, 64, 3, 256), config(32, 64, 128, 256), config(0, 64, 4, 256),
        config(32, 0, 4, 256), config(32, 64, 0, 256), config(0, 0, 0, 0)}) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.sequence, c.hidden, c.heads, c.feed_forward));
    const auto graph = encoder_graph(c);
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error(), CompileError::graph("invalid encoder dimensions"));
  }
}

TEST(EncoderGraph, HeadsOnlyGateTheDimensions) {
  const std::string expected = describe(build(config(32, 64, 4, 256)));
  for (std::size_t heads : {1u, 2u, 64u}) {
    SCOPED_TRACE(heads);
    EXPECT_EQ(describe(build(config(32, 64, heads, 256))), expected);
  }
}

TEST(EncoderGraph, SameConfigurationGivesTheSameGraph) {
  const EncoderConfig c = config(7, 12, 3, 5);
  EXPECT_EQ(describe(build(c)), describe(build(c)));
}

TEST(EncoderGraph, SingleTokenGivesOneByOneScores) {
  const Graph graph = build(config(1, 8, 2, 16));
  EXPECT_EQ(graph.tensors[12].shape, (Shape{1, 1}));
  EXPECT_TRUE(graph.validate().has_value());
}

TEST(EncoderGraph, ZeroFeedForwardBuildsButFailsValidation) {
  const Graph graph = build(config(32, 64, 4, 0));
  EXPECT_EQ(graph.tensors[5].shape, (Shape{64, 0}));
  EXPECT_EQ(graph.tensors[20].shape, (Shape{32, 64}));
  const auto valid = graph.validate();
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error(), CompileError::graph("invalid tensor w1"));
}

}  // namespace
}  // namespace zem::compiler
