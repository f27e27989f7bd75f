#include "zem/compiler/reference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

// Every result of this file is part of a bit-exact contract: each product and each sum must be
// rounded on its own. The library is built with -ffp-contract=off and without fast-math; refuse
// to build otherwise rather than silently produce different bits.
#if defined(__FAST_MATH__)
#error "the reference model must not be built with fast-math"
#endif
// Nor may an intermediate be carried in a wider precision than f32 (as x87 code would).
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "the reference model needs f32 intermediates rounded to f32"
#endif

namespace zem::compiler {
namespace {

constexpr float kHalf = 0.5F;
constexpr float kCubeWeight = 0.044715F;
constexpr float kTanhScale = 0.7978846F;
constexpr float kOne = 1.0F;
static_assert(std::bit_cast<std::uint32_t>(kHalf) == 0x3F000000U);
static_assert(std::bit_cast<std::uint32_t>(kCubeWeight) == 0x3D372713U);
static_assert(std::bit_cast<std::uint32_t>(kTanhScale) == 0x3F4C422AU);
static_assert(std::bit_cast<std::uint32_t>(kOne) == 0x3F800000U);

// The most floats one list can hold; every size the model allocates is checked against it.
constexpr std::size_t kMaxElements = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(float);

// a x b as a list length, or nothing when the product overflows or exceeds any list.
std::optional<std::size_t> element_count(std::size_t a, std::size_t b) {
  if (b != 0 && a > kMaxElements / b) {
    return std::nullopt;
  }
  return a * b;
}

// ---------------------------------------------------------------------------------------------
// The product kernel.
//
// out[r * out_stride + c] is the sum over k ascending of left[r * left_stride + k] times
// right[k * right_stride + c]: each product is rounded, then added to the running sum
// (product + sum), which starts at +0.0. Every output element keeps exactly that chain of
// operations. Speed comes only from running the independent chains of neighbouring elements side
// by side: a tile of rows x lanes partial sums lives in vector registers while k advances, so
// each right row is loaded once per tile and each left value once per row. No single sum is ever
// split or reordered, so the result is bit-identical to computing one element at a time.

using Lanes = float __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);
// Four rows by three vectors keeps twelve independent sums in flight, enough to hide the add
// latency, while the sums, the right vectors and the broadcast left value fit the sixteen
// vector registers of the baseline instruction set.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileVectors = 3;

struct ProductShape {
  const float* left;
  std::size_t left_stride;
  const float* right;
  std::size_t right_stride;
  float* out;
  std::size_t out_stride;
  std::size_t rows;
  std::size_t inner;
  std::size_t columns;
};

// One tile of Rows x (Vectors x kLanes) sums; right points at the tile's first column in row
// k = 0, right_stride apart from one k to the next.
template <std::size_t Rows, std::size_t Vectors>
void product_tile(const ProductShape& p, std::size_t row, std::size_t column, const float* right,
                  std::size_t right_stride) {
  Lanes sums[Rows][Vectors];
  for (auto& row_sums : sums) {
    for (auto& sum : row_sums) {
      sum = Lanes{};
    }
  }
  const float* left = p.left + row * p.left_stride;
  for (std::size_t k = 0; k < p.inner; ++k) {
    Lanes right_values[Vectors];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < Vectors; ++v) {
      std::memcpy(&right_values[v], right + k * right_stride + v * kLanes, sizeof(Lanes));
    }
#pragma GCC unroll 4
    for (std::size_t r = 0; r < Rows; ++r) {
      const float left_value = left[r * p.left_stride + k];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < Vectors; ++v) {
        sums[r][v] = left_value * right_values[v] + sums[r][v];
      }
    }
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < Vectors; ++v) {
      std::memcpy(p.out + (row + r) * p.out_stride + column + v * kLanes, &sums[r][v],
                  sizeof(Lanes));
    }
  }
}

// All rows of one panel of Vectors x kLanes columns.
template <std::size_t Vectors>
void product_panel(const ProductShape& p, std::size_t column, const float* right,
                   std::size_t right_stride) {
  std::size_t row = 0;
  for (; row + kTileRows <= p.rows; row += kTileRows) {
    product_tile<kTileRows, Vectors>(p, row, column, right, right_stride);
  }
  for (; row < p.rows; ++row) {
    product_tile<1, Vectors>(p, row, column, right, right_stride);
  }
}

void product(const ProductShape& p) {
  if (p.rows == 0 || p.columns == 0) {
    return;
  }
  if (p.inner == 0) {
    // Every sum is empty. The operands may be empty lists without storage, so nothing may be
    // computed from their pointers.
    for (std::size_t row = 0; row < p.rows; ++row) {
      std::fill_n(p.out + row * p.out_stride, p.columns, 0.0F);
    }
    return;
  }
  constexpr std::size_t kPanel = kTileVectors * kLanes;
  std::size_t column = 0;
  if (p.columns >= kPanel) {
    // Each panel of right is copied into one contiguous block before its row tiles run over it.
    // Row strides of whole kilobytes would otherwise map a panel's k rows onto a few cache sets
    // and evict it between tiles. Copying moves values without touching them.
    std::vector<float> panel(p.inner * kPanel);
    for (; column + kPanel <= p.columns; column += kPanel) {
      for (std::size_t k = 0; k < p.inner; ++k) {
        std::memcpy(panel.data() + k * kPanel, p.right + k * p.right_stride + column,
                    kPanel * sizeof(float));
      }
      product_panel<kTileVectors>(p, column, panel.data(), kPanel);
    }
  }
  for (; column + kLanes <= p.columns; column += kLanes) {
    product_panel<1>(p, column, p.right + column, p.right_stride);
  }
  for (; column < p.columns; ++column) {
    for (std::size_t row = 0; row < p.rows; ++row) {
      float sum = 0.0F;
      for (std::size_t k = 0; k < p.inner; ++k) {
        const float term = p.left[row * p.left_stride + k] * p.right[k * p.right_stride + column];
        sum = term + sum;
      }
      p.out[row * p.out_stride + column] = sum;
    }
  }
}

// A fresh rows x columns product of two dense row-major matrices whose sizes were checked.
std::vector<float> dense_product(const float* left, const float* right, std::size_t rows,
                                 std::size_t inner, std::size_t columns) {
  std::vector<float> out(rows * columns);
  product({left, inner, right, columns, out.data(), columns, rows, inner, columns});
  return out;
}

// ---------------------------------------------------------------------------------------------
// Row kernels on checked sizes.

void layer_norm_rows(const float* input, float* output, std::size_t rows, std::size_t columns,
                     float epsilon) {
  if (columns == 0) {
    return;  // rows without values write nothing, however many there are
  }
  const float n = static_cast<float>(columns);
  for (std::size_t row = 0; row < rows; ++row) {
    const float* x = input + row * columns;
    float total = -0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      total = total + x[c];
    }
    const float mean = total / n;
    total = -0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      const float d = x[c] - mean;
      const float square = d * d;
      total = total + square;
    }
    const float variance = total / n;
    const float root = std::sqrt(variance + epsilon);
    const float scale = kOne / root;
    float* y = output + row * columns;
    for (std::size_t c = 0; c < columns; ++c) {
      const float centred = x[c] - mean;
      y[c] = centred * scale;
    }
  }
}

void softmax_in_place(float* values, std::size_t rows, std::size_t columns) {
  if (columns == 0) {
    return;  // rows without values change nothing, however many there are
  }
  for (std::size_t row = 0; row < rows; ++row) {
    float* v = values + row * columns;
    // A NaN never compares greater, and of equal values the first one stays.
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < columns; ++c) {
      if (v[c] > maximum) {
        maximum = v[c];
      }
    }
    float total = 0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      v[c] = std::exp(v[c] - maximum);
      total = v[c] + total;
    }
    for (std::size_t c = 0; c < columns; ++c) {
      v[c] = v[c] / total;
    }
  }
}

std::vector<float> deterministic_matrix(std::size_t rows, std::size_t elements, std::size_t salt) {
  const float denominator = std::sqrt(50.0F * static_cast<float>(rows));
  std::vector<float> matrix(elements);
  // (17 i + 31 salt) mod 101, advanced one step per element so that it stays exact for any i.
  std::size_t m = (31 * salt) % 101;
  for (float& value : matrix) {
    const float numerator = static_cast<float>(m) + -50.0F;
    value = numerator / denominator;
    m = (m + 17) % 101;
  }
  return matrix;
}

CompileError graph_error(std::string message) { return CompileError::graph(std::move(message)); }

// Rows of attention and of the feed-forward block evaluated together; bounds the scratch space
// by this many rows whatever the sequence length.
constexpr std::size_t kRowChunk = 128;

// The layer on checked sizes: the input holds sequence x hidden values (at least one), heads is
// positive, every weight is long enough and every scratch size fits a list.
std::vector<float> evaluate_encoder(const EncoderConfig& config, std::span<const float> input,
                                    const EncoderWeights& weights) {
  const std::size_t sequence = config.sequence;
  const std::size_t hidden = config.hidden;
  const std::size_t feed_forward = config.feed_forward;
  const std::size_t activations = sequence * hidden;
  const std::size_t chunk = std::min(sequence, kRowChunk);

  std::vector<float> norm1(activations);
  layer_norm_rows(input.data(), norm1.data(), sequence, hidden, kLayerNormEpsilon);
  const std::vector<float> q =
      dense_product(norm1.data(), weights.wq.data(), sequence, hidden, hidden);
  const std::vector<float> k =
      dense_product(norm1.data(), weights.wk.data(), sequence, hidden, hidden);
  const std::vector<float> v =
      dense_product(norm1.data(), weights.wv.data(), sequence, hidden, hidden);

  std::vector<float> context(activations);
  const std::size_t width = hidden / config.heads;
  // With more heads than hidden columns a head is zero columns wide: its scores would all be
  // 0 / 0 and it writes no context column, so there is nothing to compute. Skipping it also keeps
  // the head loop bounded by the hidden width.
  if (width != 0) {
    const float root = std::sqrt(static_cast<float>(width));
    // One head's keys transposed (width x sequence), so that a score row is a product of the
    // same shape as every other and runs through the same tiles.
    std::vector<float> keys(width * sequence);
    std::vector<float> scores(chunk * sequence);
    for (std::size_t head = 0; head < config.heads; ++head) {
      const std::size_t offset = head * width;
      for (std::size_t c = 0; c < sequence; ++c) {
        for (std::size_t j = 0; j < width; ++j) {
          keys[j * sequence + c] = k[c * hidden + offset + j];
        }
      }
      for (std::size_t row = 0; row < sequence; row += chunk) {
        const std::size_t rows = std::min(chunk, sequence - row);
        product({q.data() + row * hidden + offset, hidden, keys.data(), sequence, scores.data(),
                 sequence, rows, width, sequence});
        for (std::size_t i = 0; i < rows * sequence; ++i) {
          scores[i] = scores[i] / root;
        }
        softmax_in_place(scores.data(), rows, sequence);
        product({scores.data(), sequence, v.data() + offset, hidden,
                 context.data() + row * hidden + offset, hidden, rows, sequence, width});
      }
    }
  }

  const std::vector<float> projected =
      dense_product(context.data(), weights.wo.data(), sequence, hidden, hidden);
  std::vector<float> residual1(activations);
  for (std::size_t i = 0; i < residual1.size(); ++i) {
    residual1[i] = input[i] + projected[i];
  }
  std::vector<float> norm2(activations);
  layer_norm_rows(residual1.data(), norm2.data(), sequence, hidden, kLayerNormEpsilon);

  // The feed-forward block is row-local: a chunk of rows goes up, through GELU and down before
  // the next, which keeps the scratch space at a chunk of rows.
  std::vector<float> result(activations);
  std::vector<float> up_rows(chunk * feed_forward);
  std::vector<float> down_rows(chunk * hidden);
  for (std::size_t row = 0; row < sequence; row += chunk) {
    const std::size_t rows = std::min(chunk, sequence - row);
    product({norm2.data() + row * hidden, hidden, weights.w1.data(), feed_forward, up_rows.data(),
             feed_forward, rows, hidden, feed_forward});
    for (std::size_t i = 0; i < rows * feed_forward; ++i) {
      up_rows[i] = gelu(up_rows[i]);
    }
    product({up_rows.data(), feed_forward, weights.w2.data(), hidden, down_rows.data(), hidden,
             rows, feed_forward, hidden});
    for (std::size_t i = 0; i < rows * hidden; ++i) {
      result[row * hidden + i] = residual1[row * hidden + i] + down_rows[i];
    }
  }
  return result;
}

}  // namespace

std::expected<EncoderWeights, CompileError> EncoderWeights::deterministic(EncoderConfig config) {
  const auto square = element_count(config.hidden, config.hidden);
  const auto up = element_count(config.hidden, config.feed_forward);
  if (!square || !up) {
    return std::unexpected(graph_error("encoder dimensions overflow"));
  }
  try {
    EncoderWeights weights;
    weights.wq = deterministic_matrix(config.hidden, *square, 1);
    weights.wk = deterministic_matrix(config.hidden, *square, 2);
    weights.wv = deterministic_matrix(config.hidden, *square, 3);
    weights.wo = deterministic_matrix(config.hidden, *square, 4);
    weights.w1 = deterministic_matrix(config.hidden, *up, 5);
    weights.w2 = deterministic_matrix(config.feed_forward, *up, 6);
    return weights;
  } catch (const std::bad_alloc&) {
    // Nothing but the configuration bounds these sizes, so a caller can ask for more than exists.
    return std::unexpected(CompileError::memory("encoder weights exceed available memory"));
  }
}

std::expected<std::vector<float>, CompileError> matmul(std::span<const float> left,
                                                       std::span<const float> right,
                                                       std::size_t rows, std::size_t inner,
                                                       std::size_t columns) {
  const auto left_size = element_count(rows, inner);
  const auto right_size = element_count(inner, columns);
  const auto out_size = element_count(rows, columns);
  if (!left_size || !right_size || !out_size) {
    return std::unexpected(graph_error("matmul dimensions overflow"));
  }
  if (left.size() < *left_size || right.size() < *right_size) {
    return std::unexpected(graph_error("matmul operand too short"));
  }
  try {
    return dense_product(left.data(), right.data(), rows, inner, columns);
  } catch (const std::bad_alloc&) {
    // With an empty inner dimension the result's size is bounded by nothing the caller holds.
    return std::unexpected(CompileError::memory("matmul result exceeds available memory"));
  }
}

std::expected<std::vector<float>, CompileError> layer_norm(std::span<const float> input,
                                                           std::size_t rows, std::size_t columns,
                                                           float epsilon) {
  const auto size = element_count(rows, columns);
  if (!size) {
    return std::unexpected(graph_error("layer_norm dimensions overflow"));
  }
  if (input.size() < *size) {
    return std::unexpected(graph_error("layer_norm input too short"));
  }
  std::vector<float> output(input.size());
  layer_norm_rows(input.data(), output.data(), rows, columns, epsilon);
  return output;
}

std::expected<void, CompileError> softmax_rows(std::span<float> values, std::size_t rows,
                                               std::size_t columns) {
  const auto size = element_count(rows, columns);
  if (!size) {
    return std::unexpected(graph_error("softmax_rows dimensions overflow"));
  }
  if (values.size() < *size) {
    return std::unexpected(graph_error("softmax_rows values too short"));
  }
  softmax_in_place(values.data(), rows, columns);
  return {};
}

float gelu(float value) {
  const float half = kHalf * value;
  const float square = value * value;
  const float cube = value * square;
  const float weighted = kCubeWeight * cube;
  const float inner = value + weighted;
  const float argument = kTanhScale * inner;
  const float t = std::tanh(argument);
  const float one_plus = kOne + t;
  return half * one_plus;
}

std::expected<std::vector<float>, CompileError> encoder_reference(EncoderConfig config,
                                                                  std::span<const float> input,
                                                                  const EncoderWeights& weights) {
  const std::size_t sequence = config.sequence;
  const std::size_t hidden = config.hidden;
  const std::size_t feed_forward = config.feed_forward;

  const auto activations = element_count(sequence, hidden);
  if (!activations) {
    return std::unexpected(graph_error("encoder dimensions overflow"));
  }
  if (input.size() != *activations) {
    return std::unexpected(graph_error("encoder input size mismatch"));
  }
  if (config.heads == 0) {
    return std::unexpected(graph_error("invalid encoder dimensions"));
  }
  const std::size_t chunk = std::min(sequence, kRowChunk);
  const auto square = element_count(hidden, hidden);
  const auto up = element_count(hidden, feed_forward);
  const auto score_chunk = element_count(chunk, sequence);
  const auto hidden_chunk = element_count(chunk, feed_forward);
  if (!square || !up || !score_chunk || !hidden_chunk) {
    return std::unexpected(graph_error("encoder dimensions overflow"));
  }
  struct Required {
    const std::vector<float>& matrix;
    std::size_t size;
    const char* name;
  };
  const Required required[] = {{weights.wq, *square, "wq"}, {weights.wk, *square, "wk"},
                               {weights.wv, *square, "wv"}, {weights.wo, *square, "wo"},
                               {weights.w1, *up, "w1"},     {weights.w2, *up, "w2"}};
  for (const Required& weight : required) {
    if (weight.matrix.size() < weight.size) {
      return std::unexpected(graph_error(fmt::format("encoder weight {} too short", weight.name)));
    }
  }
  if (*activations == 0) {
    return std::vector<float>{};
  }
  try {
    return evaluate_encoder(config, input, weights);
  } catch (const std::bad_alloc&) {
    // The scratch space is a constant multiple of what the caller holds, which may still be more
    // than is left.
    return std::unexpected(CompileError::memory("encoder evaluation exceeds available memory"));
  }
}

}  // namespace zem::compiler
