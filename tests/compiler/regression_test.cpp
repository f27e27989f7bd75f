// Regression tests for inputs that the fuzz targets (fuzz/) found to hang or crash the compiler
// library. Each case is the smallest input that showed the fault; each must now end quickly with
// a result or an error value.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "zem/compiler.hpp"

namespace zem::compiler {
namespace {

// Runs `call` on a thread of its own and reports whether it returned within `limit`. A call that
// hangs is left running on its detached thread, so that the test fails instead of stalling the
// whole suite.
bool returns_within(std::chrono::seconds limit, std::function<void()> call) {
  std::packaged_task<void()> task(std::move(call));
  std::future<void> done = task.get_future();
  std::thread(std::move(task)).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

constexpr std::chrono::seconds kLimit{10};

// A High search whose candidate lands exactly on the lowest start that a live allocation blocks
// must step below it, not stay on it: here the only free place for one byte below the allocation
// at 0x50100 is 0x500FF.
TEST(FuzzRegression, HighSearchStepsBelowAnAlignedBlockedStart) {
  const std::vector<Allocation> allocations = {
      Allocation{TensorId{0}, 0, 0x50100, 0x10, 0, 1, AllocationKind::Home{}}};
  struct Case {
    std::uint32_t size;
    std::uint32_t alignment;
    std::uint32_t expected;
  };
  for (const Case& c :
       {Case{1, 1, 0x500FF}, Case{0x11, 0x10, 0x500E0}, Case{0x21, 0x20, 0x500C0}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", alignment " << c.alignment);
    std::expected<std::uint32_t, CompileError> result =
        std::unexpected(CompileError::memory("not run"));
    ASSERT_TRUE(returns_within(kLimit, [&] {
      result =
          find_free_region(allocations, 0, c.size, 0, 1,
                           MemoryConstraint{0x50000, 0x50110, c.alignment, MemoryPlacement::High});
    }));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

// Rows of zero columns hold nothing: however many there are, the kernels have nothing to do.
TEST(FuzzRegression, KernelsOverManyEmptyRowsReturnAtOnce) {
  constexpr std::size_t kRows = std::size_t{1} << 62;
  std::expected<std::vector<float>, CompileError> normalised = std::vector<float>{};
  ASSERT_TRUE(returns_within(kLimit, [&] { normalised = layer_norm({}, kRows, 0, 1e-5F); }));
  ASSERT_TRUE(normalised.has_value()) << normalised.error();
  EXPECT_TRUE(normalised->empty());

  std::vector<float> values = {1.0F, 2.0F};
  std::expected<void, CompileError> softened;
  ASSERT_TRUE(returns_within(kLimit, [&] { softened = softmax_rows(values, kRows, 0); }));
  ASSERT_TRUE(softened.has_value()) << softened.error();
  EXPECT_EQ(values, (std::vector<float>{1.0F, 2.0F}));
}

// A product with no inner dimension needs no operand values but a rows x columns result; one far
// beyond any memory must come back as an error, not as an exception or an abort. Sanitizer
// allocators abort on such a request before the library can see it fail, so the case runs only
// in plain builds.
TEST(FuzzRegression, ProductTooLargeForMemoryIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators abort on impossible allocations";
#else
  const auto product = matmul({}, {}, std::size_t{1} << 30, 0, std::size_t{1} << 30);
  ASSERT_FALSE(product.has_value());
  EXPECT_TRUE(product.error().is<CompileError::Memory>()) << product.error();
#endif
}

// A product with an empty inner dimension reads no operand values, so empty operand lists (whose
// data pointers are null) must not be offset either; the result is all +0.0. The encoder layer
// with feed-forward width 0 makes such a product for its down projection.
TEST(FuzzRegression, EmptyInnerDimensionReadsNoOperand) {
  const auto product = matmul({}, {}, 2, 0, 8);
  ASSERT_TRUE(product.has_value()) << product.error();
  EXPECT_EQ(*product, std::vector<float>(16, 0.0F));

  EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 0};
  const auto weights = EncoderWeights::deterministic(config);
  ASSERT_TRUE(weights.has_value()) << weights.error();
  std::vector<float> input(32);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  }
  const auto output = encoder_reference(config, input, *weights);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->size(), 32u);
}

}  // namespace
}  // namespace zem::compiler
