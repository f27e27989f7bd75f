#include "checks_reference.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "check.hpp"

namespace zem::selfcheck {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct FloatCase {
  float value;
  std::string expected;
};

TEST(F32Prints, DisplayIsTheShortestRoundTripWithoutExponent) {
  const FloatCase cases[] = {
      {107.46423F, "107.46423"},
      {107.4642333984375F, "107.46423"},
      {107.46425F, "107.46425"},
      {0.1F, "0.1"},
      {1.0F, "1"},
      {-2.5F, "-2.5"},
      {0.0F, "0"},
      {-0.0F, "-0"},
      {1e-10F, "0.0000000001"},
      {1e16F, "10000000000000000"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(f32_display(c.value), c.expected);
  }
}

TEST(F32Prints, DebugKeepsAFractionAndUsesExponentsAtTheExtremes) {
  const FloatCase cases[] = {
      {1.0F, "1.0"},       {0.0F, "0.0"},           {-0.0F, "-0.0"},
      {0.1F, "0.1"},       {123456.0F, "123456.0"}, {1e15F, "1000000000000000.0"},
      {0.0001F, "0.0001"}, {1e-5F, "1e-5"},         {-1.5e-7F, "-1.5e-7"},
      {1e16F, "1e16"},     {1.25e20F, "1.25e20"},   {kNaN, "NaN"},
      {-kInf, "-inf"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(f32_debug(c.value), c.expected);
  }
}

TEST(F32Prints, ListEqualityFailsOnNaNAndPrintsEachElement) {
  const std::vector<float> with_nan{1.0F, kNaN};
  EXPECT_FALSE(F32List{with_nan} == F32List{with_nan});
  const std::vector<float> shorter{1.0F};
  EXPECT_FALSE(F32List{with_nan} == F32List{shorter});
  EXPECT_TRUE(F32List{shorter} == F32List{std::vector<float>{1.0F}});
  try {
    check_eq(F32List{with_nan}, F32List{with_nan});
    FAIL() << "a NaN compared equal";
  } catch (const CheckFailure& failure) {
    EXPECT_EQ(failure.message,
              "assertion `left == right` failed\n  left: [1.0, NaN]\n right: [1.0, NaN]");
  }
  EXPECT_EQ(fmt::format("{}", F32List{}), "[]");
}

TEST(ReferenceCheck, PassesOnTheLibrary) {
  EXPECT_NO_THROW(checks::encoder_reference_is_finite_and_repeatable());
}

}  // namespace
}  // namespace zem::selfcheck
