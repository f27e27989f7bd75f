#include "zem/compiler/blocked_gemm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zem/exchange/words.hpp"

namespace zem::compiler {
namespace {

constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t kBlockBytes = 16384;
constexpr std::uint32_t kReceiveBuffer = 0x54000;

BlockedGemmConfig config_of(std::uint16_t dimension, std::uint16_t tile_count = 1472,
                            std::uint32_t data_base = 0xA0000, std::uint32_t data_limit = 0xE8000,
                            std::uint16_t block_dimension = 64) {
  return BlockedGemmConfig{.dimension = dimension,
                           .block_dimension = block_dimension,
                           .tile_count = tile_count,
                           .data_base = data_base,
                           .data_limit = data_limit};
}

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
  return {TensorId{tensor}, tile, address, kBlockBytes, 0, kForever, AllocationKind::Home{}};
}
Allocation temporary(std::size_t tensor, std::uint16_t tile, std::size_t copy_phase) {
  return {TensorId{tensor},      tile, 0xAC000, kBlockBytes, copy_phase, copy_phase + 2,
          AllocationKind::Home{}};
}
Allocation received(std::size_t tensor, std::uint16_t tile, std::size_t phase) {
  return {TensorId{tensor},
          tile,
          kReceiveBuffer,
          kBlockBytes,
          phase,
          phase + 1,
          AllocationKind::ExchangeStaging{phase}};
}
Transfer transfer(std::uint16_t from, std::uint16_t to, std::size_t tensor) {
  return {from, to, TensorId{tensor}, kBlockBytes};
}
KernelCommand copy(std::uint16_t tile, std::size_t output, std::size_t left) {
  return {tile,
          TensorId{output},
          {TensorId{left}, TensorId{left}},
          SpecializationKey{"copy_4096_u32", {64, 64}, 1, "left-block-staging", 32}};
}
KernelCommand gemm(std::size_t k, std::uint16_t tile, std::size_t output, std::size_t left,
                   std::size_t right) {
  return {tile,
          TensorId{output},
          {TensorId{left}, TensorId{right}},
          SpecializationKey{k == 0 ? "gemm_f32_64_init" : "gemm_f32_64_accumulate",
                            {64, 64, 64},
                            6,
                            fmt::format("inner-block-{}", k),
                            32}};
}

using PlacementFields =
    std::tuple<std::size_t, std::uint16_t, std::uint32_t, std::uint16_t, std::uint16_t>;
std::vector<PlacementFields> fields(const std::vector<BlockPlacement>& blocks) {
  std::vector<PlacementFields> out;
  for (const BlockPlacement& b : blocks) {
    out.emplace_back(b.tensor.value, b.tile, b.address, b.block_row, b.block_column);
  }
  return out;
}

TEST(PlanBlockedGemm, PlansDimension128BlockByBlock) {
  const auto plan = plan_blocked_gemm(config_of(128));
  ASSERT_TRUE(plan.has_value()) << plan.error();

  Schedule expected;
  expected.tile_count = 1472;
  expected.phases = {
      Phase::Exchange{{transfer(0, 1, 0), transfer(2, 3, 2)}},
      Phase::Compute{OpId{1}, {copy(1, 13, 0), copy(3, 15, 2)}},
      Phase::Exchange{{transfer(0, 2, 4), transfer(1, 3, 5)}},
      Phase::Compute{
          OpId{3},
          {gemm(0, 0, 8, 0, 4), gemm(0, 1, 9, 13, 5), gemm(0, 2, 10, 2, 4), gemm(0, 3, 11, 15, 5)}},
      Phase::Exchange{{transfer(1, 0, 1), transfer(3, 2, 3)}},
      Phase::Compute{OpId{5}, {copy(0, 16, 1), copy(2, 18, 3)}},
      Phase::Exchange{{transfer(2, 0, 6), transfer(3, 1, 7)}},
      Phase::Compute{
          OpId{7},
          {gemm(1, 0, 8, 16, 6), gemm(1, 1, 9, 1, 7), gemm(1, 2, 10, 18, 6), gemm(1, 3, 11, 3, 7)}},
  };
  expected.allocations = {
      home(0, 0, 0xA0000), home(4, 0, 0xA4000), home(8, 0, 0xA8000),   // tile 0
      home(1, 1, 0xA0000), home(5, 1, 0xA4000), home(9, 1, 0xA8000),   // tile 1
      home(2, 2, 0xA0000), home(6, 2, 0xA4000), home(10, 2, 0xA8000),  // tile 2
      home(3, 3, 0xA0000), home(7, 3, 0xA4000), home(11, 3, 0xA8000),  // tile 3
      received(0, 1, 0),   received(2, 3, 0),   temporary(13, 1, 1),  temporary(15, 3, 1),
      received(4, 2, 2),   received(5, 3, 2),   received(1, 0, 4),    received(3, 2, 4),
      temporary(16, 0, 5), temporary(18, 2, 5), received(6, 0, 6),    received(7, 1, 6),
  };
  EXPECT_EQ(plan->schedule, expected);

  const std::vector<PlacementFields> left{
      {0, 0, 0xA0000, 0, 0}, {1, 1, 0xA0000, 0, 1}, {2, 2, 0xA0000, 1, 0}, {3, 3, 0xA0000, 1, 1}};
  const std::vector<PlacementFields> right{
      {4, 0, 0xA4000, 0, 0}, {5, 1, 0xA4000, 0, 1}, {6, 2, 0xA4000, 1, 0}, {7, 3, 0xA4000, 1, 1}};
  const std::vector<PlacementFields> output{
      {8, 0, 0xA8000, 0, 0}, {9, 1, 0xA8000, 0, 1}, {10, 2, 0xA8000, 1, 0}, {11, 3, 0xA8000, 1, 1}};
  EXPECT_EQ(fields(plan->left), left);
  EXPECT_EQ(fields(plan->right), right);
  EXPECT_EQ(fields(plan->output), output);
}

TEST(PlanBlockedGemm, GridOfOneHasEmptyExchangesAndOneProduct) {
  const auto plan = plan_blocked_gemm(config_of(64, 1, 0x58000, 0x68000));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  Schedule expected;
  expected.tile_count = 1;
  expected.phases = {
      Phase::Exchange{},
      Phase::Compute{OpId{1}, {}},
      Phase::Exchange{},
      Phase::Compute{OpId{3}, {gemm(0, 0, 2, 0, 1)}},
  };
  expected.allocations = {
      {TensorId{0}, 0, 0x58000, kBlockBytes, 0, kForever, AllocationKind::Home{}},
      {TensorId{1}, 0, 0x5C000, kBlockBytes, 0, kForever, AllocationKind::Home{}},
      {TensorId{2}, 0, 0x60000, kBlockBytes, 0, kForever, AllocationKind::Home{}},
  };
  EXPECT_EQ(plan->schedule, expected);
  EXPECT_EQ(fields(plan->output), (std::vector<PlacementFields>{{2, 0, 0x60000, 0, 0}}));
}

// A larger grid, checked against what lowering relies on rather than against a table: every
// tensor a command reads is at home on its tile or arrived there in the exchange phase just
// before, no two regions of a tile that are live in a common phase share a byte, and within an
// exchange phase every destination receives a tensor once, never from itself.
TEST(PlanBlockedGemm, LargerGridKeepsEveryOperandReachable) {
  constexpr std::size_t grid = 5, blocks = grid * grid;
  const auto plan = plan_blocked_gemm(config_of(64 * grid, 40));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const Schedule& schedule = plan->schedule;
  ASSERT_EQ(schedule.phases.size(), 4 * grid);
  EXPECT_EQ(schedule.allocations.size(), 3 * grid * blocks);
  EXPECT_EQ(schedule.tile_count, 40);
  EXPECT_TRUE(schedule.layouts.empty());
  EXPECT_TRUE(schedule.peak_sram.empty());

  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    SCOPED_TRACE(fmt::format("phase {}", p));
    const Phase& phase = schedule.phases[p];
    if (p % 2 == 0) {
      ASSERT_NE(phase.exchange(), nullptr);
      EXPECT_EQ(phase.exchange()->transfers.size(), blocks - grid);
      std::set<std::pair<std::uint16_t, std::size_t>> received;
      for (const Transfer& t : phase.exchange()->transfers) {
        EXPECT_NE(t.source_tile, t.destination_tile);
        EXPECT_EQ(t.bytes, kBlockBytes);
        EXPECT_LE(t.bytes, exchange::MAX_TRANSFER_WORDS * 4);
        EXPECT_TRUE(received.emplace(t.destination_tile, t.tensor.value).second) << t;
      }
      continue;
    }
    ASSERT_NE(phase.compute(), nullptr);
    EXPECT_EQ(phase.compute()->op, OpId{p});
    EXPECT_EQ(phase.compute()->commands.size(), p % 4 == 1 ? blocks - grid : blocks);
    for (const KernelCommand& command : phase.compute()->commands) {
      ASSERT_EQ(command.inputs.size(), 2u);
      for (const TensorId input : command.inputs) {
        const bool readable = std::ranges::any_of(schedule.allocations, [&](const Allocation& a) {
          return a.tensor == input && a.tile == command.tile &&
                 (a.kind.is_home() ? a.live_from <= p && p <= a.live_until : a.live_until == p);
        });
        EXPECT_TRUE(readable) << command;
      }
      const bool output_held = std::ranges::any_of(schedule.allocations, [&](const Allocation& a) {
        return a.tensor == command.output && a.tile == command.tile && a.kind.is_home() &&
               a.live_from <= p && p <= a.live_until;
      });
      EXPECT_TRUE(output_held) << command;
    }
  }

  std::map<std::uint16_t, std::vector<Allocation>> by_tile;
  for (const Allocation& a : schedule.allocations) by_tile[a.tile].push_back(a);
  ASSERT_EQ(by_tile.size(), blocks);
  for (const auto& [tile, list] : by_tile) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        const Allocation& a = list[i];
        const Allocation& b = list[j];
        const bool co_live = a.live_from <= b.live_until && b.live_from <= a.live_until;
        const bool share_bytes = a.address < b.address + b.size && b.address < a.address + a.size;
        EXPECT_FALSE(co_live && share_bytes) << a << " and " << b;
      }
    }
  }
}

TEST(PlanBlockedGemm, RejectsConfigurationsInOrder) {
  const std::string blocks_text =
      "blocked GEMM currently requires 64x64 blocks and divisible dimensions";
  const std::string fit_text = "four GEMM blocks do not fit the aligned per-tile data range";
  const std::string overflow_text = "GEMM per-tile data address overflow";
  const std::string overlap_text = "GEMM data range overlaps the block receive buffer";
  struct Case {
    std::string name;
    BlockedGemmConfig config;
    CompileError expected;
  };
  const std::vector<Case> cases{
      {"dimension 0", config_of(0), CompileError::graph(blocks_text)},
      {"block dimension 32", config_of(128, 1472, 0xA0000, 0xE8000, 32),
       CompileError::graph(blocks_text)},
      {"block dimension 128", config_of(128, 1472, 0xA0000, 0xE8000, 128),
       CompileError::graph(blocks_text)},
      {"dimension 96", config_of(96), CompileError::graph(blocks_text)},
      {"empty data window", config_of(128, 1472, 0xA0000, 0xA0000),
       CompileError::graph(blocks_text)},
      {"inverted data window before the tile count", config_of(128, 3, 0xA0000, 0x90000),
       CompileError::graph(blocks_text)},
      {"too few tiles", config_of(128, 3),
       CompileError::graph("blocked GEMM requires 4 output tiles but only 3 are available")},
      {"grid 256 exceeds every tile count", config_of(16384, 65535),
       CompileError::graph(
           "blocked GEMM requires 65536 output tiles but only 65535 are available")},
      {"largest dimension", config_of(65472, 65535),
       CompileError::graph(
           "blocked GEMM requires 1046529 output tiles but only 65535 are available")},
      {"tile count before the data range", config_of(128, 3, 0xA0010, 0xA0020),
       CompileError::graph("blocked GEMM requires 4 output tiles but only 3 are available")},
      {"data end past 2^32 - 1", config_of(128, 4, 4294901760u, 4294967295u),
       CompileError::memory(overflow_text)},
      {"overflow before alignment", config_of(128, 4, 4294901761u, 4294967295u),
       CompileError::memory(overflow_text)},
      {"unaligned base in a wide window", config_of(128, 4, 0xA0010, 0xFFFFFFFF),
       CompileError::memory(fit_text)},
      {"window one byte short", config_of(128, 4, 0xA0000, 0xA0000 + 65535),
       CompileError::memory(fit_text)},
      {"window over the receive buffer", config_of(128, 4, 0x50000, 0x60000),
       CompileError::memory(overlap_text)},
      {"window reaching into the receive buffer", config_of(128, 4, 0x44000, 0x54001),
       CompileError::memory(overlap_text)},
      {"window starting inside the receive buffer", config_of(128, 4, 0x57FE0, 0x70000),
       CompileError::memory(overlap_text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_blocked_gemm(c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.expected);
  }
}

TEST(PlanBlockedGemm, AcceptsWindowsAtTheirBounds) {
  struct Case {
    std::string name;
    std::uint32_t data_base, data_limit;
  };
  const std::vector<Case> cases{
      {"exactly four blocks", 0xA0000, 0xA0000 + 65536},
      {"ending where the receive buffer starts", 0x44000, 0x54000},
      {"starting where the receive window ends", 0x58000, 0x68000},
      {"four blocks ending 32 bytes below 2^32", 0xFFFEFFE0, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_blocked_gemm(config_of(128, 4, c.data_base, c.data_limit));
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->output.front().address, c.data_base + 2 * kBlockBytes);
    EXPECT_EQ(plan->schedule.allocations[12].address, kReceiveBuffer);
    EXPECT_EQ(plan->schedule.allocations[14].address, c.data_base + 3 * kBlockBytes);
  }
}

}  // namespace
}  // namespace zem::compiler
