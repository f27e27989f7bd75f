// The encoder layer written out one element at a time in the defined operation order: products,
// head loops and the row kernels (layer norm, softmax, GELU), none of them borrowed from the
// library. This is the literal algorithm the library's tiled reference must match bit for bit.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "zem/compiler/encoder.hpp"
#include "zem/compiler/reference.hpp"

namespace zem::test_support {

// Every operation below is one f32 operation rounded on its own; a build that contracted a
// product and a sum into one fused step would compute something else, so callers build with
// -ffp-contract=off.

// The rows x columns product of a rows x inner and an inner x columns matrix, each element summed
// from k = 0 upwards.
inline std::vector<float> literal_matmul(const std::vector<float>& left,
                                         const std::vector<float>& right, std::size_t rows,
                                         std::size_t inner, std::size_t columns) {
  std::vector<float> out(rows * columns, 0.0F);
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t column = 0; column < columns; ++column) {
      float sum = 0.0F;
      for (std::size_t k = 0; k < inner; ++k) {
        const float product = left[row * inner + k] * right[k * columns + column];
        sum = product + sum;
      }
      out[row * columns + column] = sum;
    }
  }
  return out;
}

// Each of the first rows x columns values normalised within its row (no gain, no bias): the mean
// and the variance are sums from the first column on, starting at -0.0, divided by the column
// count, and each value is (x - mean) times 1 / sqrt(variance + epsilon). The result is as long
// as the input; values past rows x columns are +0.0. The input must hold rows x columns values.
inline std::vector<float> literal_layer_norm(std::span<const float> input, std::size_t rows,
                                             std::size_t columns, float epsilon) {
  std::vector<float> out(input.size(), 0.0F);
  // Without columns there is nothing to normalise, and rows may then be any count at all.
  if (columns == 0) {
    return out;
  }
  const float n = static_cast<float>(columns);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::span<const float> x = input.subspan(row * columns, columns);
    float total = -0.0F;
    for (const float value : x) {
      total = total + value;
    }
    const float mean = total / n;
    total = -0.0F;
    for (const float value : x) {
      const float d = value - mean;
      total = total + d * d;
    }
    const float variance = total / n;
    const float scale = 1.0F / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < columns; ++c) {
      out[row * columns + c] = (x[c] - mean) * scale;
    }
  }
  return out;
}

// Rewrites the first rows x columns values, each row by its softmax: the maximum is the first
// value that no later one exceeds (NaN never does), the total sums exp(value - maximum) from the
// first column on as value + total starting at +0.0, and each value is then divided by it.
// Values past rows x columns are left alone. The list must hold rows x columns values.
inline void literal_softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns) {
  if (columns == 0) {
    return;
  }
  for (std::size_t row = 0; row < rows; ++row) {
    const std::span<float> v = values.subspan(row * columns, columns);
    float maximum = -std::numeric_limits<float>::infinity();
    for (const float value : v) {
      if (value > maximum) {
        maximum = value;
      }
    }
    float total = 0.0F;
    for (float& value : v) {
      value = std::exp(value - maximum);
      total = value + total;
    }
    for (float& value : v) {
      value = value / total;
    }
  }
}

// The tanh form of GELU: 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))), with x^3 as x (x x).
// The constants are spelled as bits so that they cannot drift with a decimal literal.
inline float literal_gelu(float x) {
  constexpr float kHalf = std::bit_cast<float>(std::uint32_t{0x3F000000});
  constexpr float kCubeWeight = std::bit_cast<float>(std::uint32_t{0x3D372713});
  constexpr float kTanhScale = std::bit_cast<float>(std::uint32_t{0x3F4C422A});
  constexpr float kOne = std::bit_cast<float>(std::uint32_t{0x3F800000});
  const float half = kHalf * x;
  const float cube = x * (x * x);
  const float inner = x + kCubeWeight * cube;
  const float argument = kTanhScale * inner;
  const float t = std::tanh(argument);
  return half * (kOne + t);
}

// The encoder layer with every product, head loop and row kernel written out literally,
// including the zero-width heads that compute 0 / 0 scores and write no context column. The
// input must hold sequence x hidden values and the weights must be at least as long as the
// configuration needs; heads must be positive.
inline std::vector<float> literal_encoder(const compiler::EncoderConfig& config,
                                          const std::vector<float>& input,
                                          const compiler::EncoderWeights& w) {
  using compiler::kLayerNormEpsilon;
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  const std::vector<float> norm1 = literal_layer_norm(input, s, h, kLayerNormEpsilon);
  const std::vector<float> q = literal_matmul(norm1, w.wq, s, h, h);
  const std::vector<float> k = literal_matmul(norm1, w.wk, s, h, h);
  const std::vector<float> v = literal_matmul(norm1, w.wv, s, h, h);
  std::vector<float> context(s * h, 0.0F);
  const std::size_t d = h / config.heads;
  for (std::size_t head = 0; head < config.heads; ++head) {
    std::vector<float> scores(s * s, 0.0F);
    for (std::size_t r = 0; r < s; ++r) {
      for (std::size_t c = 0; c < s; ++c) {
        float sum = 0.0F;
        for (std::size_t j = 0; j < d; ++j) {
          const float product = q[r * h + head * d + j] * k[c * h + head * d + j];
          sum = product + sum;
        }
        scores[r * s + c] = sum / std::sqrt(static_cast<float>(d));
      }
    }
    literal_softmax_rows(scores, s, s);
    for (std::size_t r = 0; r < s; ++r) {
      for (std::size_t j = 0; j < d; ++j) {
        float sum = 0.0F;
        for (std::size_t c = 0; c < s; ++c) {
          const float product = scores[r * s + c] * v[c * h + head * d + j];
          sum = product + sum;
        }
        context[r * h + head * d + j] = sum;
      }
    }
  }
  const std::vector<float> projected = literal_matmul(context, w.wo, s, h, h);
  std::vector<float> residual1(s * h);
  for (std::size_t i = 0; i < residual1.size(); ++i) {
    residual1[i] = input[i] + projected[i];
  }
  const std::vector<float> norm2 = literal_layer_norm(residual1, s, h, kLayerNormEpsilon);
  std::vector<float> hidden = literal_matmul(norm2, w.w1, s, h, f);
  for (float& value : hidden) {
    value = literal_gelu(value);
  }
  const std::vector<float> down = literal_matmul(hidden, w.w2, s, f, h);
  std::vector<float> out(s * h);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = residual1[i] + down[i];
  }
  return out;
}

}  // namespace zem::test_support
