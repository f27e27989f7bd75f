// Times the reference encoder layer at a realistic size (sequence 128, hidden 768, 12 heads,
// feed-forward 3072) against the same layer with every product written as the literal
// one-element-at-a-time loop, and confirms that the two agree bit for bit.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zem/compiler/reference.hpp"

namespace {

using zem::compiler::EncoderConfig;
using zem::compiler::EncoderWeights;

constexpr EncoderConfig kConfig{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};

std::vector<float> literal_matmul(const std::vector<float>& left, const std::vector<float>& right,
                                  std::size_t rows, std::size_t inner, std::size_t columns) {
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

// The layer in the literal loop order, sharing the library's row kernels, which have no faster
// form.
std::vector<float> literal_encoder(const EncoderConfig& config, const std::vector<float>& input,
                                   const EncoderWeights& w) {
  using zem::compiler::gelu;
  using zem::compiler::kReferenceEpsilon;
  using zem::compiler::layer_norm;
  using zem::compiler::softmax_rows;
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  const std::vector<float> norm1 = *layer_norm(input, s, h, kReferenceEpsilon);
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
    (void)softmax_rows(scores, s, s);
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
  const std::vector<float> norm2 = *layer_norm(residual1, s, h, kReferenceEpsilon);
  std::vector<float> hidden = literal_matmul(norm2, w.w1, s, h, f);
  for (float& value : hidden) {
    value = gelu(value);
  }
  const std::vector<float> down = literal_matmul(hidden, w.w2, s, f, h);
  std::vector<float> out(s * h);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = residual1[i] + down[i];
  }
  return out;
}

struct Inputs {
  std::vector<float> input;
  EncoderWeights weights;
};

const Inputs& inputs() {
  static const Inputs data = [] {
    Inputs made{std::vector<float>(kConfig.sequence * kConfig.hidden),
                *EncoderWeights::deterministic(kConfig)};
    for (std::size_t i = 0; i < made.input.size(); ++i) {
      made.input[i] = static_cast<float>(i % 97) / 32.0F - 1.5F;
    }
    return made;
  }();
  return data;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
      return false;
    }
  }
  return true;
}

void BM_EncoderReference(benchmark::State& state) {
  const Inputs& data = inputs();
  for (auto _ : state) {
    auto out = zem::compiler::encoder_reference(kConfig, data.input, data.weights);
    benchmark::DoNotOptimize(out);
  }
}

void BM_EncoderReferenceLiteralOrder(benchmark::State& state) {
  const Inputs& data = inputs();
  std::vector<float> literal;
  for (auto _ : state) {
    literal = literal_encoder(kConfig, data.input, data.weights);
    benchmark::DoNotOptimize(literal);
  }
  const auto fast = zem::compiler::encoder_reference(kConfig, data.input, data.weights);
  if (!fast || !same_bits(*fast, literal)) {
    state.SkipWithError("the tiled evaluation differs from the literal loop order");
  }
}

BENCHMARK(BM_EncoderReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderReferenceLiteralOrder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
