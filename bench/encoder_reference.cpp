// Times the reference encoder layer at a realistic size (sequence 128, hidden 768, 12 heads,
// feed-forward 3072) against the same layer with every product and row kernel written as the
// literal one-element-at-a-time loop, and confirms that the two agree bit for bit.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/literal_reference.hpp"
#include "zem/compiler/reference.hpp"

namespace {

using zem::compiler::EncoderConfig;
using zem::compiler::EncoderWeights;
using zem::test_support::literal_encoder;

constexpr EncoderConfig kConfig{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};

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
