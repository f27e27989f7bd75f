#include "zem/compiler/encoder.hpp"

namespace zem::compiler {

// Ends the enclosing function with a builder's error, unchanged, or binds its tensor.
#define ZEM_TRY_TENSOR(var, expr)                 \
  const auto var##_result = (expr);               \
  if (!var##_result) {                            \
    return std::unexpected(var##_result.error()); \
  }                                               \
  const TensorId var = *var##_result

std::expected<Graph, CompileError> encoder_graph(EncoderConfig config) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  // Heads only gate the dimensions: the graph has one unscaled score matrix over the full width.
  if (h == 0 || s == 0 || config.heads == 0 || h % config.heads != 0) {
    return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  }

  Graph graph;
  const TensorId input = graph.input("input", {s, h});
  const TensorId wq = graph.weight("wq", {h, h});
  const TensorId wk = graph.weight("wk", {h, h});
  const TensorId wv = graph.weight("wv", {h, h});
  const TensorId wo = graph.weight("wo", {h, h});
  const TensorId w1 = graph.weight("w1", {h, f});
  const TensorId w2 = graph.weight("w2", {f, h});

  ZEM_TRY_TENSOR(norm1, graph.layer_norm("norm1", input, kLayerNormEpsilon));
  ZEM_TRY_TENSOR(q, graph.matmul("q", norm1, wq));
  ZEM_TRY_TENSOR(k, graph.matmul("k", norm1, wk));
  ZEM_TRY_TENSOR(v, graph.matmul("v", norm1, wv));
  ZEM_TRY_TENSOR(k_transpose, graph.transpose("k_transpose", k, {1, 0}));
  ZEM_TRY_TENSOR(scores, graph.matmul("attention_scores", q, k_transpose));
  ZEM_TRY_TENSOR(softmax, graph.softmax("attention_softmax", scores, 1));
  ZEM_TRY_TENSOR(context, graph.matmul("attention_context", softmax, v));
  ZEM_TRY_TENSOR(projection, graph.matmul("attention_projection", context, wo));
  ZEM_TRY_TENSOR(residual, graph.add("attention_residual", input, projection));
  ZEM_TRY_TENSOR(norm2, graph.layer_norm("norm2", residual, kLayerNormEpsilon));
  ZEM_TRY_TENSOR(up, graph.matmul("ffn_up", norm2, w1));
  ZEM_TRY_TENSOR(gelu, graph.gelu("ffn_gelu", up));
  ZEM_TRY_TENSOR(down, graph.matmul("ffn_down", gelu, w2));
  ZEM_TRY_TENSOR(output, graph.add("ffn_residual", residual, down));

  if (auto marked = graph.mark_output(output); !marked) {
    return std::unexpected(marked.error());
  }
  return graph;
}

#undef ZEM_TRY_TENSOR

}  // namespace zem::compiler
