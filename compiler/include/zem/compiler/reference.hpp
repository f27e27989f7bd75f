// The reference model: the four numeric kernels, deterministic encoder weights and the host
// evaluation of one multi-head encoder layer in 32-bit floating point. It shares only
// EncoderConfig and CompileError with the compiler; its results are reproducible bit for bit.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "zem/compiler/encoder.hpp"
#include "zem/compiler/error.hpp"

namespace zem::compiler {

// The six weight matrices of one encoder layer, each row-major: wq, wk, wv, wo are
// hidden x hidden, w1 is hidden x feed_forward and w2 is feed_forward x hidden.
struct EncoderWeights {
  std::vector<float> wq;
  std::vector<float> wk;
  std::vector<float> wv;
  std::vector<float> wo;
  std::vector<float> w1;
  std::vector<float> w2;

  // Weights sized by the configuration and filled by a fixed arithmetic pattern; fails only when
  // a matrix size overflows a machine word or cannot be allocated.
  [[nodiscard]] static std::expected<EncoderWeights, CompileError> deterministic(
      EncoderConfig config);
};

// The rows x columns product of left (rows x inner) and right (inner x columns), every element
// summed over k ascending; fails when an operand is shorter than its dimensions.
[[nodiscard]] std::expected<std::vector<float>, CompileError> matmul(std::span<const float> left,
                                                                     std::span<const float> right,
                                                                     std::size_t rows,
                                                                     std::size_t inner,
                                                                     std::size_t columns);

// Every row of rows x columns normalised to mean 0 and variance 1 (no gain, no bias), in a list
// as long as the input whose values past rows x columns are +0.0; fails when the input is short.
[[nodiscard]] std::expected<std::vector<float>, CompileError> layer_norm(
    std::span<const float> input, std::size_t rows, std::size_t columns, float epsilon);

// Rewrites the first rows x columns values in place, each row by its softmax; fails, leaving the
// values untouched, when the list is shorter than its dimensions.
[[nodiscard]] std::expected<void, CompileError> softmax_rows(std::span<float> values,
                                                             std::size_t rows, std::size_t columns);

// The tanh form of GELU of one value.
[[nodiscard]] float gelu(float value);

// The output (sequence x hidden, row-major) of one encoder layer on the input; fails on an input
// that is not sequence x hidden values, zero heads, overflowing dimensions or short weights.
[[nodiscard]] std::expected<std::vector<float>, CompileError> encoder_reference(
    EncoderConfig config, std::span<const float> input, const EncoderWeights& weights);

}  // namespace zem::compiler
