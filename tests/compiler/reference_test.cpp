#include "zem/compiler/reference.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/literal_reference.hpp"

namespace zem::compiler {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Bit patterns, so that a -0.0 for +0.0 or a differently rounded last place shows.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (const float value : values) {
    out.push_back(bits(value));
  }
  return out;
}

// Values spread over many binades, so that any change in the order of a sum changes its
// rounding somewhere.
std::vector<float> random_values(std::mt19937& rng, std::size_t count) {
  std::vector<float> values(count);
  for (float& value : values) {
    const float unit = static_cast<float>(rng() >> 8) / 16777216.0F - 0.5F;
    value = std::ldexp(unit, static_cast<int>(rng() % 13) - 6);
  }
  return values;
}

using test_support::literal_encoder;
using test_support::literal_gelu;
using test_support::literal_layer_norm;
using test_support::literal_matmul;
using test_support::literal_softmax_rows;

// Shapes for the row kernels: lengths below, at and past the library's 4-lane vectors and
// 12-column panels, odd lengths, several rows, values after the last row that must stay as they
// are, and an offset that moves the mean far from the spread of a row.
struct RowShape {
  std::size_t rows;
  std::size_t columns;
  std::size_t extra;
  float offset;
};
constexpr RowShape kRowShapes[] = {{1, 1, 0, 0.0F},  {1, 3, 2, 0.0F},   {2, 5, 0, 100.0F},
                                   {3, 13, 1, 0.0F}, {4, 33, 0, -7.0F}, {2, 130, 3, 0.0F},
                                   {7, 4, 0, 0.25F}, {5, 12, 2, 0.0F},  {0, 9, 4, 0.0F}};

std::vector<float> row_values(std::mt19937& rng, const RowShape& shape) {
  std::vector<float> values = random_values(rng, shape.rows * shape.columns + shape.extra);
  for (float& value : values) {
    value = value + shape.offset;
  }
  return values;
}

// The input of the small reference configuration: (i - 9) / 16.
std::vector<float> ramp_input(std::size_t count) {
  std::vector<float> input(count);
  for (std::size_t i = 0; i < count; ++i) {
    input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  }
  return input;
}

EncoderWeights random_weights(std::mt19937& rng, const EncoderConfig& config) {
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  return EncoderWeights{random_values(rng, h * h), random_values(rng, h * h),
                        random_values(rng, h * h), random_values(rng, h * h),
                        random_values(rng, h * f), random_values(rng, f * h)};
}

void expect_graph_error(const CompileError& error, const std::string& text) {
  EXPECT_EQ(error, CompileError::graph(text));
}

// --- matmul -------------------------------------------------------------------------------------

TEST(MatmulTest, MultipliesSmallMatricesAndGivesPositiveZeroForEmptyInner) {
  EXPECT_EQ(matmul(std::vector<float>{1, 2, 3, 4}, std::vector<float>{5, 6, 7, 8}, 2, 2, 2).value(),
            (std::vector<float>{19, 22, 43, 50}));
  const std::vector<float> empty = matmul({}, {}, 2, 0, 3).value();
  EXPECT_EQ(bits(empty), std::vector<std::uint32_t>(6, 0));
}

TEST(MatmulTest, MatchesTheLiteralLoopOrderBitForBit) {
  struct Shape {
    std::size_t rows, inner, columns;
  };
  // Shapes around the tile sizes (4 rows, 4 and 12 columns) and their remainders.
  const Shape shapes[] = {{1, 1, 1},   {3, 5, 7},    {4, 12, 12}, {5, 13, 17}, {8, 7, 24},
                          {9, 33, 29}, {17, 64, 70}, {0, 3, 4},   {3, 4, 0},   {2, 300, 3},
                          {31, 2, 13}, {6, 1, 100},  {5, 0, 13}};
  std::mt19937 rng(0x5EED);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.inner << "x" << shape.columns);
    const std::vector<float> left = random_values(rng, shape.rows * shape.inner);
    const std::vector<float> right = random_values(rng, shape.inner * shape.columns);
    const auto fast = matmul(left, right, shape.rows, shape.inner, shape.columns);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(bits(*fast),
              bits(literal_matmul(left, right, shape.rows, shape.inner, shape.columns)));
  }
}

TEST(MatmulTest, RejectsShortOperandsAndOverflowingDimensions) {
  const std::vector<float> five(5, 1.0F);
  const std::vector<float> six(6, 1.0F);
  expect_graph_error(matmul(five, six, 2, 3, 2).error(), "matmul operand too short");
  expect_graph_error(matmul(six, five, 2, 3, 2).error(), "matmul operand too short");
  // Longer operands are fine: only the leading values are read.
  EXPECT_TRUE(matmul(six, six, 1, 2, 2).has_value());
  const std::size_t huge = std::size_t{1} << 33;
  expect_graph_error(matmul(six, six, huge, huge, 1).error(), "matmul dimensions overflow");
  expect_graph_error(matmul(six, six, 1, 1, std::numeric_limits<std::size_t>::max()).error(),
                     "matmul dimensions overflow");
}

// --- layer_norm ---------------------------------------------------------------------------------

TEST(LayerNormTest, NormalisesARowToTheExactBits) {
  const auto out = layer_norm(std::vector<float>{1, 2, 3, 4}, 1, 4, kLayerNormEpsilon);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(bits(*out),
            (std::vector<std::uint32_t>{0xBFABBAB6, 0xBEE4F8F3, 0x3EE4F8F3, 0x3FABBAB6}));
}

TEST(LayerNormTest, MatchesTheLiteralKernelBitForBit) {
  std::mt19937 rng(0x1A7E);
  for (const RowShape& shape : kRowShapes) {
    for (const float epsilon : {kLayerNormEpsilon, 0.5F}) {
      SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.columns << " + " << shape.extra
                                      << " offset " << shape.offset << " epsilon " << epsilon);
      const std::vector<float> input = row_values(rng, shape);
      const auto out = layer_norm(input, shape.rows, shape.columns, epsilon);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(bits(*out), bits(literal_layer_norm(input, shape.rows, shape.columns, epsilon)));
    }
  }
}

TEST(LayerNormTest, ConstantRowGivesPositiveZeroAndExtraValuesStayZero) {
  const std::vector<float> input{1, 1, 1, 1, 7, -3};
  const auto out = layer_norm(input, 1, 4, kLayerNormEpsilon);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(bits(*out), std::vector<std::uint32_t>(6, 0));
}

TEST(LayerNormTest, RejectsAShortInput) {
  expect_graph_error(layer_norm(std::vector<float>(7), 2, 4, kLayerNormEpsilon).error(),
                     "layer_norm input too short");
  expect_graph_error(
      layer_norm({}, std::numeric_limits<std::size_t>::max(), 2, kLayerNormEpsilon).error(),
      "layer_norm dimensions overflow");
}

// --- softmax_rows -------------------------------------------------------------------------------

TEST(SoftmaxRowsTest, HandlesEqualInfiniteAndAllInfiniteRows) {
  std::vector<float> values{0, 0, 0, 0, -kInf, 0, -kInf, -kInf};
  ASSERT_TRUE(softmax_rows(std::span<float>(values).first(4), 1, 4).has_value());
  ASSERT_TRUE(softmax_rows(std::span<float>(values).subspan(4), 2, 2).has_value());
  EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 6),
            (std::vector<float>{0.25F, 0.25F, 0.25F, 0.25F, 0.0F, 1.0F}));
  EXPECT_TRUE(std::isnan(values[6]));
  EXPECT_TRUE(std::isnan(values[7]));
}

TEST(SoftmaxRowsTest, RewritesOnlyTheNamedRows) {
  std::vector<float> values{1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(softmax_rows(values, 1, 3).has_value());
  EXPECT_FLOAT_EQ(values[0] + values[1] + values[2], 1.0F);
  EXPECT_EQ((std::vector<float>(values.begin() + 3, values.end())), (std::vector<float>{4, 5, 6}));
}

TEST(SoftmaxRowsTest, MatchesTheLiteralKernelBitForBit) {
  std::mt19937 rng(0x50F7);
  for (const RowShape& shape : kRowShapes) {
    SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.columns << " + " << shape.extra
                                    << " offset " << shape.offset);
    std::vector<float> values = row_values(rng, shape);
    std::vector<float> literal = values;
    ASSERT_TRUE(softmax_rows(values, shape.rows, shape.columns).has_value());
    literal_softmax_rows(literal, shape.rows, shape.columns);
    EXPECT_EQ(bits(values), bits(literal));
  }
}

TEST(SoftmaxRowsTest, RejectsShortValuesWithoutTouchingThem) {
  std::vector<float> values{1, 2, 3};
  expect_graph_error(softmax_rows(values, 2, 2).error(), "softmax_rows values too short");
  expect_graph_error(softmax_rows(values, std::size_t{1} << 40, std::size_t{1} << 40).error(),
                     "softmax_rows dimensions overflow");
  EXPECT_EQ(values, (std::vector<float>{1, 2, 3}));
}

// --- gelu ---------------------------------------------------------------------------------------

TEST(GeluTest, ExactAndApproximateValues) {
  EXPECT_EQ(bits(gelu(0.0F)), 0x00000000U);
  EXPECT_EQ(gelu(10.0F), 10.0F);
  EXPECT_EQ(bits(gelu(-10.0F)), 0x80000000U);  // -5 times the +0.0 of 1 + tanh = -1
  EXPECT_NEAR(gelu(1.0F), 0.841192F, 1e-6F);
}

TEST(GeluTest, MatchesTheLiteralDefinitionAcrossAllMagnitudes) {
  // Every binade from the subnormals to the largest finite values, with varied mantissas, both
  // signs, and the infinities and NaN.
  std::vector<float> values{kInf, -kInf, std::numeric_limits<float>::quiet_NaN()};
  for (std::uint32_t pattern = 0; pattern < 0x7F800000U; pattern += 4099) {
    values.push_back(std::bit_cast<float>(pattern));
    values.push_back(-std::bit_cast<float>(pattern));
  }
  std::size_t mismatches = 0;
  float first = 0.0F;
  for (const float value : values) {
    const float fast = gelu(value);
    const float literal = literal_gelu(value);
    const bool same = bits(fast) == bits(literal) || (std::isnan(fast) && std::isnan(literal));
    if (!same && mismatches++ == 0) {
      first = value;
    }
  }
  EXPECT_EQ(mismatches, 0U) << "first at bits 0x" << std::hex << bits(first);
}

// --- EncoderWeights -----------------------------------------------------------------------------

TEST(EncoderWeightsTest, DefaultConfigurationGivesTheExpectedBitsAndSizes) {
  const auto weights = EncoderWeights::deterministic(EncoderConfig::default_config());
  ASSERT_TRUE(weights.has_value());
  EXPECT_EQ(weights->wq.size(), 64U * 64U);
  EXPECT_EQ(weights->wo.size(), 64U * 64U);
  EXPECT_EQ(weights->w1.size(), 64U * 256U);
  EXPECT_EQ(weights->w2.size(), 256U * 64U);
  EXPECT_EQ(bits(weights->wq[0]), 0xBEABF7E7U);
  EXPECT_EQ(bits(weights->wq[1]), 0xBD10D0C3U);
  EXPECT_EQ(bits(weights->wk[0]), 0x3E593924U);
  EXPECT_EQ(bits(weights->w1[0]), 0x3D90D0C3U);
  EXPECT_EQ(bits(weights->w2[0]), 0x3E9E6455U);
  // The pattern repeats every 101 elements, far past any exact index product.
  EXPECT_EQ(bits(weights->w1[101 * 100]), bits(weights->w1[0]));
  EXPECT_EQ(bits(weights->w2[101 * 100 + 1]), bits(weights->w2[1]));
}

TEST(EncoderWeightsTest, RepeatedCallsAreBitIdentical) {
  const EncoderConfig config{.sequence = 3, .hidden = 12, .heads = 3, .feed_forward = 40};
  const EncoderWeights a = EncoderWeights::deterministic(config).value();
  const EncoderWeights b = EncoderWeights::deterministic(config).value();
  EXPECT_EQ(bits(a.wq), bits(b.wq));
  EXPECT_EQ(bits(a.wk), bits(b.wk));
  EXPECT_EQ(bits(a.wv), bits(b.wv));
  EXPECT_EQ(bits(a.wo), bits(b.wo));
  EXPECT_EQ(bits(a.w1), bits(b.w1));
  EXPECT_EQ(bits(a.w2), bits(b.w2));
}

TEST(EncoderWeightsTest, ReportsSizesNoListCanHold) {
  for (const std::size_t hidden : {std::size_t{1} << 31, std::size_t{1} << 33}) {
    SCOPED_TRACE(hidden);
    const EncoderConfig config{.sequence = 1, .hidden = hidden, .heads = 1, .feed_forward = 1};
    expect_graph_error(EncoderWeights::deterministic(config).error(),
                       "encoder dimensions overflow");
  }
  const EncoderConfig wide{.sequence = 1,
                           .hidden = 2,
                           .heads = 1,
                           .feed_forward = std::numeric_limits<std::size_t>::max() / 2 + 1};
  expect_graph_error(EncoderWeights::deterministic(wide).error(), "encoder dimensions overflow");
}

TEST(EncoderWeightsTest, ReportsWeightsBeyondAvailableMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators abort on impossible allocations instead of failing them";
#endif
  // 2^58 values fit a list's size type but no machine's memory.
  const EncoderConfig config{
      .sequence = 1, .hidden = std::size_t{1} << 29, .heads = 1, .feed_forward = 1};
  EXPECT_EQ(EncoderWeights::deterministic(config).error(),
            CompileError::memory("encoder weights exceed available memory"));
}

// --- encoder_reference --------------------------------------------------------------------------

class EncoderReferenceTest : public testing::Test {
 protected:
  const EncoderConfig config_{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  const EncoderWeights weights_ = EncoderWeights::deterministic(config_).value();
  const std::vector<float> input_ = ramp_input(32);
};

TEST_F(EncoderReferenceTest, SmallConfigurationIsRepeatableFiniteAndHasTheKnownChecksum) {
  const auto first = encoder_reference(config_, input_, weights_);
  const auto second = encoder_reference(config_, input_, weights_);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(first->size(), 32U);
  EXPECT_EQ(bits(*first), bits(*second));
  float checksum = -0.0F;
  for (const float value : *first) {
    EXPECT_TRUE(std::isfinite(value));
    checksum = checksum + value;
  }
  EXPECT_LT(std::fabs(checksum - 107.46423F), 1e-4F) << checksum;
}

TEST_F(EncoderReferenceTest, RejectsInputsOfTheWrongSize) {
  for (const std::size_t size : {std::size_t{31}, std::size_t{33}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    expect_graph_error(encoder_reference(config_, ramp_input(size), weights_).error(),
                       "encoder input size mismatch");
  }
}

TEST_F(EncoderReferenceTest, RejectsZeroHeadsAndOverflowingDimensions) {
  EncoderConfig no_heads = config_;
  no_heads.heads = 0;
  expect_graph_error(encoder_reference(no_heads, input_, weights_).error(),
                     "invalid encoder dimensions");

  const std::size_t huge = std::size_t{1} << 40;
  const EncoderConfig too_long{.sequence = huge, .hidden = huge, .heads = 1, .feed_forward = 1};
  expect_graph_error(encoder_reference(too_long, input_, weights_).error(),
                     "encoder dimensions overflow");
  // sequence x hidden matches the input, but hidden x feed_forward overflows.
  const EncoderConfig wide{.sequence = 4,
                           .hidden = 8,
                           .heads = 2,
                           .feed_forward = std::numeric_limits<std::size_t>::max() / 4};
  expect_graph_error(encoder_reference(wide, input_, weights_).error(),
                     "encoder dimensions overflow");
}

TEST_F(EncoderReferenceTest, RejectsEachShortWeight) {
  struct Case {
    std::vector<float> EncoderWeights::*field;
    const char* text;
  };
  const Case cases[] = {{&EncoderWeights::wq, "encoder weight wq too short"},
                        {&EncoderWeights::wk, "encoder weight wk too short"},
                        {&EncoderWeights::wv, "encoder weight wv too short"},
                        {&EncoderWeights::wo, "encoder weight wo too short"},
                        {&EncoderWeights::w1, "encoder weight w1 too short"},
                        {&EncoderWeights::w2, "encoder weight w2 too short"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EncoderWeights short_weights = weights_;
    (short_weights.*c.field).pop_back();
    expect_graph_error(encoder_reference(config_, input_, short_weights).error(), c.text);
  }
  // Longer weights are accepted, as the kernels read only their leading values.
  EncoderWeights long_weights = weights_;
  long_weights.w2.push_back(1.0F);
  EXPECT_EQ(bits(encoder_reference(config_, input_, long_weights).value()),
            bits(encoder_reference(config_, input_, weights_).value()));
}

TEST_F(EncoderReferenceTest, EmptySequenceGivesAnEmptyResult) {
  EncoderConfig empty = config_;
  empty.sequence = 0;
  const auto out = encoder_reference(empty, {}, weights_);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

// With w2 zero the layer's output is input + projected + 0, and with wo reading only some context
// columns the output equals the input exactly when those columns stayed +0.0.
TEST_F(EncoderReferenceTest, ContextColumnsNoHeadCoversStayZero) {
  struct Case {
    std::size_t heads;
    std::size_t first_unwritten_column;
  };
  // Three heads of width 2 leave columns 6 and 7; nine heads of width 0 leave all of them.
  for (const Case& c : {Case{3, 6}, Case{9, 0}}) {
    SCOPED_TRACE(c.heads);
    EncoderConfig config = config_;
    config.heads = c.heads;
    EncoderWeights weights = weights_;
    weights.w2.assign(weights.w2.size(), 0.0F);
    weights.wo.assign(weights.wo.size(), 0.0F);
    for (std::size_t row = c.first_unwritten_column; row < 8; ++row) {
      for (std::size_t column = 0; column < 8; ++column) {
        weights.wo[row * 8 + column] = 1.0F;
      }
    }
    EXPECT_EQ(bits(encoder_reference(config, input_, weights).value()), bits(input_));
    // Columns the heads do write reach the output through wo.
    weights.wo.assign(weights.wo.size(), 1.0F);
    if (c.first_unwritten_column != 0) {
      EXPECT_NE(bits(encoder_reference(config, input_, weights).value()), bits(input_));
    }
  }
}

TEST(EncoderReferenceLiteralTest, MatchesTheLiteralLoopOrderBitForBit) {
  // Head counts that divide the hidden width, leave a remainder, give width 1 or width 0, and a
  // sequence longer than the row chunk the attention and feed-forward blocks work in.
  const EncoderConfig configs[] = {
      {.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16},
      {.sequence = 4, .hidden = 8, .heads = 1, .feed_forward = 16},
      {.sequence = 5, .hidden = 8, .heads = 3, .feed_forward = 9},
      {.sequence = 7, .hidden = 12, .heads = 4, .feed_forward = 20},
      {.sequence = 3, .hidden = 10, .heads = 10, .feed_forward = 5},
      {.sequence = 6, .hidden = 5, .heads = 7, .feed_forward = 11},
      {.sequence = 2, .hidden = 4, .heads = 1, .feed_forward = 0},
      {.sequence = 133, .hidden = 24, .heads = 3, .feed_forward = 40},
  };
  std::mt19937 rng(0xC0FFEE);
  for (const EncoderConfig& config : configs) {
    SCOPED_TRACE(testing::Message()
                 << "sequence " << config.sequence << " hidden " << config.hidden << " heads "
                 << config.heads << " feed_forward " << config.feed_forward);
    const std::vector<float> input = random_values(rng, config.sequence * config.hidden);
    const EncoderWeights weights = random_weights(rng, config);
    const auto fast = encoder_reference(config, input, weights);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(bits(*fast), bits(literal_encoder(config, input, weights)));
  }
}

// Rows of different shapes, not shifted or scaled copies of one another: layer norm maps such
// copies onto one row, and every attention score of a row would then be the same, leaving the
// softmax an exact 1 / sequence that hides how it rounds.
std::vector<float> uneven_input(std::size_t sequence, std::size_t hidden) {
  std::vector<float> input(sequence * hidden);
  for (std::size_t r = 0; r < sequence; ++r) {
    for (std::size_t c = 0; c < hidden; ++c) {
      const std::size_t m = (r * 7 + c * c * 3 + r * c * 5) % 29;
      input[r * hidden + c] = static_cast<float>(m) / 8.0F - 1.75F;
    }
  }
  return input;
}

TEST(EncoderReferenceLiteralTest, DeterministicWeightsMatchTheLiteralLayerBitForBit) {
  // Widths that are not whole vectors or panels, and a sequence longer than one block of rows.
  const EncoderConfig configs[] = {
      {.sequence = 12, .hidden = 24, .heads = 3, .feed_forward = 40},
      {.sequence = 130, .hidden = 16, .heads = 2, .feed_forward = 24},
      {.sequence = 33, .hidden = 13, .heads = 1, .feed_forward = 7},
      {.sequence = 5, .hidden = 20, .heads = 4, .feed_forward = 13},
  };
  for (const EncoderConfig& config : configs) {
    SCOPED_TRACE(testing::Message()
                 << "sequence " << config.sequence << " hidden " << config.hidden << " heads "
                 << config.heads << " feed_forward " << config.feed_forward);
    const std::vector<float> input = uneven_input(config.sequence, config.hidden);
    const EncoderWeights weights = EncoderWeights::deterministic(config).value();
    const auto fast = encoder_reference(config, input, weights);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(bits(*fast), bits(literal_encoder(config, input, weights)));
  }
}

}  // namespace
}  // namespace zem::compiler
