#include "zem/compiler/allocation_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zem::compiler {
namespace {

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                std::size_t live_from = 0, std::size_t live_until = 1) {
  return Allocation{TensorId{tensor},      tile, address, 64, live_from, live_until,
                    AllocationKind::Home{}};
}

Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t phase,
                   std::size_t live_from, std::size_t live_until) {
  return Allocation{TensorId{tensor},
                    tile,
                    address,
                    64,
                    live_from,
                    live_until,
                    AllocationKind::ExchangeStaging{phase}};
}

CompileError missing_home(std::size_t tensor, std::uint16_t tile) {
  return CompileError::memory("missing home allocation for tensor " + std::to_string(tensor) +
                              " on tile " + std::to_string(tile));
}

TEST(AllocationIndex, EmptyListAnswersNothing) {
  const std::vector<Allocation> allocations;
  const AllocationIndex index(allocations);
  EXPECT_TRUE(index.at(TensorId{0}, 0).empty());
  EXPECT_EQ(index.home_address(TensorId{0}, 0), std::unexpected(missing_home(0, 0)));
  EXPECT_EQ(index.compute_input_address(TensorId{2}, 5, 1), std::unexpected(missing_home(2, 5)));
}

TEST(AllocationIndex, RegionsKeepScheduleOrderAndNeverMix) {
  const std::vector<Allocation> allocations = {
      home(1, 0, 0x60000), staging(1, 4, 0x50000, 0, 0, 1), home(1, 4, 0x61000),
      home(2, 4, 0x62000), staging(1, 4, 0x51000, 2, 2, 3), home(1, 5, 0x63000),
  };
  const AllocationIndex index(allocations);
  const auto region = index.at(TensorId{1}, 4);
  ASSERT_EQ(region.size(), 3u);
  EXPECT_EQ(region[0], &allocations[1]);
  EXPECT_EQ(region[1], &allocations[2]);
  EXPECT_EQ(region[2], &allocations[4]);
  EXPECT_EQ(index.home_address(TensorId{1}, 4), 0x61000u);
  EXPECT_EQ(index.home_address(TensorId{2}, 4), 0x62000u);
  EXPECT_EQ(index.home_address(TensorId{1}, 5), 0x63000u);
  EXPECT_EQ(index.home_address(TensorId{2}, 0), std::unexpected(missing_home(2, 0)));
}

TEST(AllocationIndex, FirstHomeWinsWhateverItsLifetime) {
  const std::vector<Allocation> allocations = {home(3, 7, 0x70000, 5, 6),
                                               home(3, 7, 0x60000, 0, 9)};
  const AllocationIndex index(allocations);
  EXPECT_EQ(index.home_address(TensorId{3}, 7), 0x70000u);
  EXPECT_EQ(index.compute_input_address(TensorId{3}, 7, 0), 0x70000u);
}

TEST(AllocationIndex, ComputeInputTakesTheBufferEndingAtThePhase) {
  const std::vector<Allocation> allocations = {
      home(0, 1, 0x60000),
      staging(0, 1, 0x50000, 4, 4, 5),
      // A second buffer ending at phase 5 and one that merely covers phase 5.
      staging(0, 1, 0x51000, 1, 1, 5),
      staging(0, 1, 0x52000, 3, 3, 8),
  };
  const AllocationIndex index(allocations);
  struct Case {
    std::size_t phase;
    std::uint32_t expected;
  };
  for (const Case& c : {Case{5, 0x50000}, Case{4, 0x60000}, Case{6, 0x60000}, Case{8, 0x52000}}) {
    SCOPED_TRACE(c.phase);
    EXPECT_EQ(index.compute_input_address(TensorId{0}, 1, c.phase), c.expected);
  }
}

TEST(AllocationIndex, StagingOnlyRegionNeedsAHomeOutsideItsPhase) {
  const std::vector<Allocation> allocations = {staging(3, 7, 0x54000, 2, 2, 3)};
  const AllocationIndex index(allocations);
  EXPECT_EQ(index.compute_input_address(TensorId{3}, 7, 3), 0x54000u);
  EXPECT_EQ(index.compute_input_address(TensorId{3}, 7, 2), std::unexpected(missing_home(3, 7)));
  EXPECT_EQ(index.home_address(TensorId{3}, 7), std::unexpected(missing_home(3, 7)));
  EXPECT_EQ(fmt::format("{}", missing_home(3, 7)),
            "Memory(\"missing home allocation for tensor 3 on tile 7\")");
}

}  // namespace
}  // namespace zem::compiler
