#include "zem/compiler/graph.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zem::compiler {
namespace {

using Shape = std::vector<std::size_t>;

constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// The text of a failed builder or validation, which must be a Graph error.
template <typename T>
std::string graph_error_text(const std::expected<T, CompileError>& result) {
  EXPECT_FALSE(result.has_value());
  if (result.has_value()) return {};
  const CompileError& error = result.error();
  EXPECT_TRUE(error.is<CompileError::Graph>()) << error;
  return std::string(error.message());
}

// How many things a graph holds: a failed builder must leave all three unchanged.
struct Sizes {
  std::size_t tensors, ops, outputs;
  bool operator==(const Sizes&) const = default;
};
Sizes sizes(const Graph& graph) {
  return {graph.tensors.size(), graph.ops.size(), graph.outputs.size()};
}
std::ostream& operator<<(std::ostream& os, const Sizes& s) {
  return os << "{" << s.tensors << ", " << s.ops << ", " << s.outputs << "}";
}

TEST(GraphRecords, ElementsMultiplyDimensionsFromOne) {
  struct Case {
    Shape shape;
    std::size_t elements;
  };
  for (const Case& c : std::vector<Case>{{{32, 64}, 2048}, {{}, 1}, {{4, 0}, 0}, {{7}, 7}}) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    Tensor tensor;
    tensor.shape = c.shape;
    EXPECT_EQ(tensor.elements(), c.elements);
  }
  EXPECT_EQ(DType::F32.size(), 4u);
}

TEST(GraphRecords, DefaultGraphIsEmpty) {
  const Graph graph;
  EXPECT_EQ(sizes(graph), (Sizes{0, 0, 0}));
}

TEST(GraphRecords, IdentifiersCompareHashAndPrintByNumber) {
  EXPECT_EQ(TensorId{3}, TensorId{3});
  EXPECT_NE(TensorId{3}, TensorId{4});
  EXPECT_EQ(std::hash<TensorId>{}(TensorId{3}), std::hash<TensorId>{}(TensorId{3}));
  EXPECT_EQ(fmt::format("{}", TensorId{5}), "TensorId(5)");
  EXPECT_EQ(fmt::format("{}", OpId{3}), "OpId(3)");
  EXPECT_EQ(::testing::PrintToString(TensorId{5}), "TensorId(5)");
  EXPECT_EQ(::testing::PrintToString(OpId{3}), "OpId(3)");
}

TEST(GraphBuilders, LeavesAndMatmulAppendWithPositionalIdentifiers) {
  Graph graph;
  EXPECT_EQ(graph.input("x", {2, 3}), TensorId{0});
  EXPECT_EQ(graph.weight("w", {3, 4}), TensorId{1});
  const auto y = graph.matmul("y", TensorId{0}, TensorId{1});
  ASSERT_TRUE(y.has_value()) << y.error();
  EXPECT_EQ(*y, TensorId{2});

  const Tensor& x = graph.tensors[0];
  EXPECT_EQ(x.kind, TensorKind::Input);
  EXPECT_EQ(x.producer, std::nullopt);
  EXPECT_EQ(graph.tensors[1].kind, TensorKind::Weight);

  const Tensor& out = graph.tensors[2];
  EXPECT_EQ(out.id, TensorId{2});
  EXPECT_EQ(out.name, "y");
  EXPECT_EQ(out.dtype, DType::F32);
  EXPECT_EQ(out.shape, (Shape{2, 4}));
  EXPECT_EQ(out.kind, TensorKind::Intermediate);
  EXPECT_EQ(out.producer, std::optional<OpId>(OpId{0}));

  ASSERT_EQ(graph.ops.size(), 1u);
  const Op& op = graph.ops[0];
  EXPECT_EQ(op.id, OpId{0});
  EXPECT_EQ(op.name, "y");
  EXPECT_TRUE(op.kind.is<OpKind::MatMul>());
  EXPECT_EQ(op.inputs, (std::vector<TensorId>{TensorId{0}, TensorId{1}}));
  EXPECT_EQ(op.output, TensorId{2});
}

TEST(GraphBuilders, TensorStoresAnythingUnchecked) {
  Graph graph;
  const TensorId id = graph.tensor("odd", {0}, TensorKind::Output, OpId{9});
  EXPECT_EQ(id, TensorId{0});
  EXPECT_EQ(graph.tensors[0].shape, (Shape{0}));
  EXPECT_EQ(graph.tensors[0].kind, TensorKind::Output);
  EXPECT_EQ(graph.tensors[0].producer, std::optional<OpId>(OpId{9}));
}

// Each builder's derived shape, or its error text, from operands of the given shapes.
class ShapeRules : public ::testing::Test {
 protected:
  TensorId leaf(Shape shape) { return graph.input("t", std::move(shape)); }

  Graph graph;
};

TEST_F(ShapeRules, Matmul) {
  struct Case {
    Shape left, right;
    std::optional<Shape> shape;
    std::string error;
  };
  const std::vector<Case> cases{
      {{2, 3}, {3, 4}, Shape{2, 4}, ""},
      {{1, 1}, {1, 9}, Shape{1, 9}, ""},
      {{2, 3}, {2, 3}, std::nullopt, "y: incompatible matmul [2, 3] x [2, 3]"},
      {{3}, {3, 4}, std::nullopt, "y: incompatible matmul [3] x [3, 4]"},
      {{2, 2, 3}, {3, 4}, std::nullopt, "y: incompatible matmul [2, 2, 3] x [3, 4]"},
      {{}, {}, std::nullopt, "y: incompatible matmul [] x []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.left) + " x " + ::testing::PrintToString(c.right));
    const TensorId left = leaf(c.left);
    const TensorId right = leaf(c.right);
    const Sizes before = sizes(graph);
    const auto result = graph.matmul("y", left, right);
    if (c.shape) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(graph.tensors[result->value].shape, *c.shape);
    } else {
      EXPECT_EQ(graph_error_text(result), c.error);
      EXPECT_EQ(sizes(graph), before);
    }
  }
}

TEST_F(ShapeRules, AddNeverBroadcasts) {
  struct Case {
    Shape left, right;
    bool accepted;
  };
  const std::vector<Case> cases{
      {{2, 3}, {2, 3}, true},     {{2, 3}, {3, 2}, false},
      {{6}, {2, 3}, false},  // equal element counts are not enough
      {{2, 3}, {2, 3, 1}, false}, {{1, 3}, {2, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.left) + " + " + ::testing::PrintToString(c.right));
    const TensorId left = leaf(c.left);
    const TensorId right = leaf(c.right);
    const Sizes before = sizes(graph);
    const auto result = graph.add("sum", left, right);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(graph.tensors[result->value].shape, c.left);
      EXPECT_TRUE(graph.ops.back().kind.is<OpKind::Add>());
      EXPECT_EQ(graph.ops.back().inputs, (std::vector<TensorId>{left, right}));
    } else {
      EXPECT_EQ(graph_error_text(result), "sum: binary shapes differ");
      EXPECT_EQ(sizes(graph), before);
    }
  }
}

TEST_F(ShapeRules, BinaryKeepsTheGivenKind) {
  const TensorId a = leaf({2, 3});
  const auto result = graph.binary("m", OpKind::Mul{}, a, a);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(graph.ops.back().kind.is<OpKind::Mul>());
  EXPECT_EQ(graph.ops.back().inputs, (std::vector<TensorId>{a, a}));
}

TEST_F(ShapeRules, Transpose) {
  struct Case {
    Shape input;
    Shape permutation;
    std::optional<Shape> shape;
  };
  const std::vector<Case> cases{
      {{4, 8}, {1, 0}, Shape{8, 4}},
      {{4, 8}, {0, 1}, Shape{4, 8}},
      {{2, 3, 5}, {2, 0, 1}, Shape{5, 2, 3}},
      {{}, {}, Shape{}},  // accepted here, rejected later by validate
      {{4, 8}, {0, 0}, std::nullopt},
      {{4, 8}, {0, 2}, std::nullopt},
      {{4, 8}, {0}, std::nullopt},
      {{4, 8}, {0, 1, 2}, std::nullopt},
      {{4, 8}, {kHuge, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input) + " by " +
                 ::testing::PrintToString(c.permutation));
    const TensorId input = leaf(c.input);
    const Sizes before = sizes(graph);
    const auto result = graph.transpose("t2", input, c.permutation);
    if (c.shape) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(graph.tensors[result->value].shape, *c.shape);
      const auto* kind = std::get_if<OpKind::Transpose>(&graph.ops.back().kind.value);
      ASSERT_NE(kind, nullptr);
      EXPECT_EQ(kind->permutation, c.permutation);
    } else {
      EXPECT_EQ(graph_error_text(result), "t2: invalid transpose permutation");
      EXPECT_EQ(sizes(graph), before);
    }
  }
}

TEST_F(ShapeRules, SoftmaxAxisMustBeBelowRank) {
  const TensorId input = leaf({4, 8});
  for (std::size_t axis : {0u, 1u}) {
    SCOPED_TRACE(axis);
    const auto result = graph.softmax("s", input, axis);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(graph.tensors[result->value].shape, (Shape{4, 8}));
    const auto* kind = std::get_if<OpKind::Softmax>(&graph.ops.back().kind.value);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->axis, axis);
  }
  for (std::size_t axis : {std::size_t{2}, kHuge}) {
    SCOPED_TRACE(axis);
    const Sizes before = sizes(graph);
    EXPECT_EQ(graph_error_text(graph.softmax("s", input, axis)), "s: softmax axis out of range");
    EXPECT_EQ(sizes(graph), before);
  }
}

TEST_F(ShapeRules, LayerNormStoresAnyEpsilonAndGeluKeepsShape) {
  const TensorId input = leaf({3, 5});
  for (float epsilon : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), 1e-5f}) {
    SCOPED_TRACE(epsilon);
    const auto result = graph.layer_norm("n", input, epsilon);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(graph.tensors[result->value].shape, (Shape{3, 5}));
    const auto* kind = std::get_if<OpKind::LayerNorm>(&graph.ops.back().kind.value);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->epsilon, epsilon);
  }
  const auto nan = graph.layer_norm("n", input, std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(nan.has_value());
  const auto gelu = graph.gelu("g", input);
  ASSERT_TRUE(gelu.has_value()) << gelu.error();
  EXPECT_EQ(graph.tensors[gelu->value].shape, (Shape{3, 5}));
  EXPECT_TRUE(graph.ops.back().kind.is<OpKind::Gelu>());
}

TEST(GraphBuilders, OpChecksInputsOnlyAgainstTheTensorCount) {
  Graph graph;
  graph.input("a", {2});
  const auto unknown = graph.op("bad", OpKind::Reshape{{2}}, {TensorId{0}, TensorId{1}}, {2});
  EXPECT_EQ(graph_error_text(unknown), "bad: unknown input");
  EXPECT_EQ(sizes(graph), (Sizes{1, 0, 0}));

  const auto none = graph.op("source", OpKind::Gelu{}, {}, {5, 5});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, TensorId{1});
  EXPECT_TRUE(graph.ops[0].inputs.empty());

  // The same tensor may be read twice, also one that an operation made.
  const auto twice = graph.op("twice", OpKind::Mul{}, {TensorId{1}, TensorId{1}}, {});
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(graph.ops[1].id, OpId{1});
  EXPECT_EQ(graph.tensors[twice->value].producer, std::optional<OpId>(OpId{1}));
}

// Identifiers that name no tensor must be reported, never read: this is the graph the builders
// below are handed, with two tensors.
TEST(GraphBuilders, ShapeDerivingBuildersReportUnknownIdentifiers) {
  Graph graph;
  const TensorId a = graph.input("a", {2, 2});
  graph.input("b", {2, 2});
  const TensorId missing{2};
  const TensorId far{kHuge};

  using Build = std::function<std::expected<TensorId, CompileError>(Graph&)>;
  const std::vector<std::pair<std::string, Build>> builders{
      {"add left", [&](Graph& g) { return g.add("op", missing, a); }},
      {"add right", [&](Graph& g) { return g.add("op", a, far); }},
      {"binary", [&](Graph& g) { return g.binary("op", OpKind::Mul{}, far, far); }},
      {"matmul left", [&](Graph& g) { return g.matmul("op", far, a); }},
      {"matmul right", [&](Graph& g) { return g.matmul("op", a, missing); }},
      {"transpose",
       [&](Graph& g) {
         return g.transpose("op", missing, {1, 0});
       }},
      {"layer_norm", [&](Graph& g) { return g.layer_norm("op", far, 1e-5f); }},
      {"softmax", [&](Graph& g) { return g.softmax("op", missing, 0); }},
      {"gelu", [&](Graph& g) { return g.gelu("op", far); }},
  };
  for (const auto& [label, build] : builders) {
    SCOPED_TRACE(label);
    EXPECT_EQ(graph_error_text(build(graph)), "op: unknown input");
    EXPECT_EQ(sizes(graph), (Sizes{2, 0, 0}));
  }
}

TEST(GraphBuilders, MarkOutputOverwritesKindAndKeepsRepeats) {
  Graph graph;
  const TensorId x = graph.input("x", {4});
  const TensorId w = graph.weight("w", {4});
  ASSERT_TRUE(graph.mark_output(x).has_value());
  ASSERT_TRUE(graph.mark_output(x).has_value());
  ASSERT_TRUE(graph.mark_output(w).has_value());
  EXPECT_EQ(graph.outputs, (std::vector<TensorId>{x, x, w}));
  EXPECT_EQ(graph.tensors[0].kind, TensorKind::Output);
  EXPECT_EQ(graph.tensors[1].kind, TensorKind::Output);
  EXPECT_EQ(graph.tensors[0].producer, std::nullopt);
}

TEST(GraphBuilders, MarkOutputOfUnknownTensorLeavesGraphUnchanged) {
  Graph graph;
  graph.input("x", {4});
  for (TensorId id : {TensorId{1}, TensorId{kHuge}}) {
    SCOPED_TRACE(id.value);
    const auto result = graph.mark_output(id);
    EXPECT_EQ(graph_error_text(result), fmt::format("{}: unknown input", id.value));
    EXPECT_EQ(sizes(graph), (Sizes{1, 0, 0}));
    EXPECT_EQ(graph.tensors[0].kind, TensorKind::Input);
  }
}

std::string validate_text(const Graph& graph) { return graph_error_text(graph.validate()); }

// A small valid graph: x [2, 3] times w [3, 4] gives y, marked as output.
class Validate : public ::testing::Test {
 protected:
  void SetUp() override {
    graph.input("x", {2, 3});
    graph.weight("w", {3, 4});
    ASSERT_TRUE(graph.matmul("y", TensorId{0}, TensorId{1}).has_value());
    ASSERT_TRUE(graph.mark_output(TensorId{2}).has_value());
    ASSERT_TRUE(graph.validate().has_value());
  }

  Graph graph;
};

TEST_F(Validate, TensorFaults) {
  struct Case {
    std::string label;
    std::function<void(Graph&)> edit;
    std::string error;
  };
  const std::vector<Case> cases{
      {"zero dimension",
       [](Graph& g) {
         g.tensors[1].shape = {3, 0};
       },
       "invalid tensor w"},
      {"empty shape", [](Graph& g) { g.tensors[2].shape = {}; }, "invalid tensor y"},
      {"wrong id", [](Graph& g) { g.tensors[0].id = TensorId{1}; }, "invalid tensor x"},
      // The first faulty tensor is named, before any operation fault or missing output.
      {"tensor before op and outputs",
       [](Graph& g) {
         g.tensors[0].shape = {4, 0};
         g.tensors[1].shape = {};
         g.ops[0].id = OpId{7};
         g.outputs.clear();
       },
       "invalid tensor x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph edited = graph;
    c.edit(edited);
    EXPECT_EQ(validate_text(edited), c.error);
  }
}

TEST_F(Validate, OpFaults) {
  struct Case {
    std::string label;
    std::function<void(Graph&)> edit;
  };
  const std::vector<Case> cases{
      {"producer removed", [](Graph& g) { g.tensors[2].producer.reset(); }},
      {"producer of another op", [](Graph& g) { g.tensors[2].producer = OpId{1}; }},
      {"wrong id", [](Graph& g) { g.ops[0].id = OpId{1}; }},
      {"input out of range", [](Graph& g) { g.ops[0].inputs.push_back(TensorId{3}); }},
      {"huge input", [](Graph& g) { g.ops[0].inputs[0] = TensorId{kHuge}; }},
      {"output out of range", [](Graph& g) { g.ops[0].output = TensorId{3}; }},
      {"huge output", [](Graph& g) { g.ops[0].output = TensorId{kHuge}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph edited = graph;
    c.edit(edited);
    EXPECT_EQ(validate_text(edited), "invalid op y");
  }
}

TEST_F(Validate, OutputsMustExistButAreNotChecked) {
  EXPECT_EQ(validate_text(Graph{}), "graph has no outputs");
  Graph edited = graph;
  edited.outputs.clear();
  EXPECT_EQ(validate_text(edited), "graph has no outputs");
  // Outputs naming no tensor and kinds disagreeing with producers are not validation's concern.
  edited.outputs = {TensorId{kHuge}};
  edited.tensors[0].kind = TensorKind::Intermediate;
  EXPECT_TRUE(edited.validate().has_value());
}

TEST(GraphValidate, SingleMarkedInputPasses) {
  Graph graph;
  ASSERT_TRUE(graph.mark_output(graph.input("x", {1})).has_value());
  EXPECT_TRUE(graph.validate().has_value());
}

TEST(GraphValidate, NamesAreNotChecked) {
  Graph graph;
  graph.input("", {2, 2});
  graph.input("", {2, 2});
  const auto sum = graph.add("", TensorId{0}, TensorId{1});
  ASSERT_TRUE(sum.has_value());
  ASSERT_TRUE(graph.mark_output(*sum).has_value());
  EXPECT_TRUE(graph.validate().has_value());
}

TEST(GraphValidate, EmptyTransposeIsRejectedAtValidation) {
  Graph graph;
  const TensorId scalar = graph.input("scalar", {});
  const auto t = graph.transpose("t", scalar, {});
  ASSERT_TRUE(t.has_value()) << t.error();
  ASSERT_TRUE(graph.mark_output(*t).has_value());
  EXPECT_EQ(validate_text(graph), "invalid tensor scalar");
}

}  // namespace
}  // namespace zem::compiler
