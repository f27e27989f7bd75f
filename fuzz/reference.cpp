// Fuzz target: the reference model. encoder_reference with any configuration (zero or huge
// dimensions and head counts included), inputs of the right or a wrong length and weights that
// are deterministic, short or long; the kernels with any list lengths and dimensions. A success
// must be reproducible bit for bit, and the kernels and small layers must equal their
// one-element-at-a-time definitions bit for bit.

// The literal definitions round every product and sum on its own, as the model does, whatever
// the flags this file is built with.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_support.hpp"
#include "support/literal_reference.hpp"

namespace {

using namespace zem::compiler;
using zem::fuzz::ByteReader;
using zem::test_support::literal_encoder;
using zem::test_support::literal_gelu;
using zem::test_support::literal_layer_norm;
using zem::test_support::literal_matmul;
using zem::test_support::literal_softmax_rows;

constexpr std::size_t kMaxSequence = 24;
constexpr std::size_t kMaxHidden = 32;
constexpr std::size_t kMaxFeedForward = 64;
constexpr std::size_t kMaxKernelDimension = 24;

float read_value(ByteReader& in) {
  const std::uint8_t selector = in.u8();
  if (selector < 200) {
    return (static_cast<float>(selector) - 100.0F) / 16.0F;
  }
  if (selector < 230) {
    return std::bit_cast<float>(in.u32());  // NaN, infinities and subnormals included
  }
  static constexpr float kEdges[] = {0.0F,
                                     -0.0F,
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::max(),
                                     1e-30F};
  return kEdges[selector % 6];
}

std::vector<float> read_values(ByteReader& in, std::size_t count) {
  std::vector<float> values(count);
  // A short pattern repeated keeps inputs small while every element stays driven by the bytes.
  std::vector<float> pattern(1 + in.u8() % 16);
  for (float& value : pattern) {
    value = read_value(in);
  }
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = pattern[i % pattern.size()];
  }
  return values;
}

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

// A dimension that is usually small, sometimes 0 or one that overflows any product.
std::size_t read_dimension(ByteReader& in, std::size_t small) {
  const std::uint8_t selector = in.u8();
  if (selector < 220) {
    return selector % (small + 1);
  }
  if (selector < 240) {
    return std::size_t{1} << (20 + selector % 44);
  }
  return in.u64();
}

void fuzz_kernels(ByteReader& in) {
  const std::size_t rows = read_dimension(in, kMaxKernelDimension);
  const std::size_t inner = read_dimension(in, kMaxKernelDimension);
  const std::size_t columns = read_dimension(in, kMaxKernelDimension);
  const auto length = [&](std::size_t a, std::size_t b) -> std::size_t {
    // The exact length when it is small, else a small arbitrary one: huge dimensions must be
    // refused, never read past.
    const std::size_t exact = (a <= 4096 && b <= 4096) ? a * b : 0;
    const std::uint8_t selector = in.u8();
    if (selector < 200 && exact <= 4096) {
      return exact + (selector % 3) - (exact != 0 && selector % 5 == 0 ? 1 : 0);
    }
    return in.below_or(64);
  };
  const std::vector<float> left = read_values(in, length(rows, inner));
  const std::vector<float> right = read_values(in, length(inner, columns));

  // With no inner dimension no operand bounds the result: keep it to a few MiB, since a request
  // for more than the machine has is refused by the library but aborts a sanitizer allocator.
  if (inner == 0 && (rows > (1u << 22) || columns > (1u << 22) || rows * columns > (1u << 22))) {
    return;
  }

  const auto product = matmul(left, right, rows, inner, columns);
  const bool fits = rows <= 4096 && inner <= 4096 && columns <= 4096 &&
                    left.size() >= rows * inner && right.size() >= inner * columns;
  if (!fits) {
    // Only operands at least as long as their dimensions are accepted.
    if (product) {
      std::size_t need_left = 0;
      std::size_t need_right = 0;
      ZEM_FUZZ_REQUIRE(!__builtin_mul_overflow(rows, inner, &need_left) &&
                       need_left <= left.size());
      ZEM_FUZZ_REQUIRE(!__builtin_mul_overflow(inner, columns, &need_right) &&
                       need_right <= right.size());
      ZEM_FUZZ_REQUIRE(product->size() == rows * columns);
    }
  } else {
    ZEM_FUZZ_REQUIRE(product.has_value() && product->size() == rows * columns);
    ZEM_FUZZ_REQUIRE(same_bits(*product, literal_matmul(left, right, rows, inner, columns)));
  }

  const float epsilon = in.boolean() ? kLayerNormEpsilon : read_value(in);
  const auto normalised = layer_norm(left, rows, inner, epsilon);
  if (normalised) {
    std::size_t need = 0;
    ZEM_FUZZ_REQUIRE(!__builtin_mul_overflow(rows, inner, &need) && need <= left.size());
    ZEM_FUZZ_REQUIRE(same_bits(*normalised, literal_layer_norm(left, rows, inner, epsilon)));
  } else {
    ZEM_FUZZ_REQUIRE(rows > 4096 || inner > 4096 || left.size() < rows * inner);
  }

  std::vector<float> values = right;
  const std::vector<float> before = values;
  const auto softened = softmax_rows(values, inner, columns);
  if (!softened) {
    ZEM_FUZZ_REQUIRE(same_bits(values, before));
  } else {
    std::size_t need = 0;
    ZEM_FUZZ_REQUIRE(!__builtin_mul_overflow(inner, columns, &need) && need <= values.size());
    std::vector<float> literal = before;
    literal_softmax_rows(literal, inner, columns);
    ZEM_FUZZ_REQUIRE(same_bits(values, literal));
  }

  const float x = read_value(in);
  ZEM_FUZZ_REQUIRE(same_bits(gelu(x), literal_gelu(x)));
}

void fuzz_encoder(ByteReader& in) {
  EncoderConfig config;
  config.sequence = read_dimension(in, kMaxSequence);
  config.hidden = read_dimension(in, kMaxHidden);
  config.heads = read_dimension(in, 40);
  config.feed_forward = read_dimension(in, kMaxFeedForward);
  const bool small = config.sequence <= kMaxSequence && config.hidden <= kMaxHidden &&
                     config.feed_forward <= kMaxFeedForward;

  EncoderWeights weights;
  const std::uint8_t weight_mode = in.u8();
  if (small && weight_mode < 200) {
    auto made = EncoderWeights::deterministic(config);
    ZEM_FUZZ_REQUIRE(made.has_value());
    ZEM_FUZZ_REQUIRE(made->wq.size() == config.hidden * config.hidden);
    ZEM_FUZZ_REQUIRE(made->w1.size() == config.hidden * config.feed_forward);
    ZEM_FUZZ_REQUIRE(made->w2.size() == config.hidden * config.feed_forward);
    weights = std::move(*made);
    if (weight_mode < 40) {
      // Trim or grow one matrix: short weights must be refused, long ones are fine.
      std::vector<float>* matrices[] = {&weights.wq, &weights.wk, &weights.wv,
                                        &weights.wo, &weights.w1, &weights.w2};
      std::vector<float>& matrix = *matrices[in.u8() % 6];
      if (in.boolean() && !matrix.empty()) {
        matrix.resize(matrix.size() - 1 -
                      in.below_or(static_cast<std::uint32_t>(matrix.size() - 1)));
      } else {
        matrix.resize(matrix.size() + in.below_or(8), 0.5F);
      }
    }
  } else {
    for (std::vector<float>* matrix :
         {&weights.wq, &weights.wk, &weights.wv, &weights.wo, &weights.w1, &weights.w2}) {
      *matrix = read_values(in, in.below_or(2048));
    }
  }

  std::size_t input_size = in.below_or(64);
  if (small && in.u8() < 220) {
    input_size = config.sequence * config.hidden;
    const std::uint8_t delta = in.u8();
    if (delta >= 240) {
      input_size += delta % 2 == 0 ? 1 : (input_size != 0 ? std::size_t(-1) : 1);
    }
  }
  const std::vector<float> input = read_values(in, input_size);

  const auto result = encoder_reference(config, input, weights);
  if (!result) {
    ZEM_FUZZ_REQUIRE(!result.error().is<CompileError::Exchange>());
    return;
  }
  // Only a matching input and a positive head count can succeed.
  ZEM_FUZZ_REQUIRE(config.heads != 0);
  ZEM_FUZZ_REQUIRE(input.size() == config.sequence * config.hidden);
  ZEM_FUZZ_REQUIRE(result->size() == input.size());
  const auto again = encoder_reference(config, input, weights);
  ZEM_FUZZ_REQUIRE(again.has_value() && same_bits(*again, *result));
  // The literal layer walks every head, zero-width ones included, and every row of every
  // product, so it is asked only about small layers.
  if (small && config.heads <= 64) {
    ZEM_FUZZ_REQUIRE(same_bits(*result, literal_encoder(config, input, weights)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  if (in.boolean()) {
    fuzz_kernels(in);
  } else {
    fuzz_encoder(in);
  }
  return 0;
}
