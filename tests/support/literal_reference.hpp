// The encoder layer's products and head loops written out one element at a time, in the defined
// operation order: the literal algorithm the library's tiled reference must match bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <expected>
#include <vector>

#include "zem/compiler/encoder.hpp"
#include "zem/compiler/error.hpp"
#include "zem/compiler/reference.hpp"

namespace zem::test_support {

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

// The encoder layer with every product and head loop written out literally, including the
// zero-width heads that compute 0 / 0 scores; it shares the library's row kernels (layer norm,
// softmax, gelu), which have no faster form, and fails only where one of them does.
inline std::expected<std::vector<float>, compiler::CompileError> literal_encoder(
    const compiler::EncoderConfig& config, const std::vector<float>& input,
    const compiler::EncoderWeights& w) {
  using compiler::kLayerNormEpsilon;
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  const auto norm1 = compiler::layer_norm(input, s, h, kLayerNormEpsilon);
  if (!norm1) {
    return std::unexpected(norm1.error());
  }
  const std::vector<float> q = literal_matmul(*norm1, w.wq, s, h, h);
  const std::vector<float> k = literal_matmul(*norm1, w.wk, s, h, h);
  const std::vector<float> v = literal_matmul(*norm1, w.wv, s, h, h);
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
    if (auto softmax = compiler::softmax_rows(scores, s, s); !softmax) {
      return std::unexpected(softmax.error());
    }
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
  const auto norm2 = compiler::layer_norm(residual1, s, h, kLayerNormEpsilon);
  if (!norm2) {
    return std::unexpected(norm2.error());
  }
  std::vector<float> hidden = literal_matmul(*norm2, w.w1, s, h, f);
  for (float& value : hidden) {
    value = compiler::gelu(value);
  }
  const std::vector<float> down = literal_matmul(hidden, w.w2, s, f, h);
  std::vector<float> out(s * h);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = residual1[i] + down[i];
  }
  return out;
}

}  // namespace zem::test_support
