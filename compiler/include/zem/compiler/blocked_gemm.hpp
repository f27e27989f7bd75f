// The blocked matrix-product planner: builds, without a graph, the whole schedule of one square
// single-precision matrix product cut into 64 x 64 blocks, one output block per tile, with the
// placement of every block. It stands beside compile and needs neither it nor the SRAM planner.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::compiler {

// One blocked matrix-product request.
struct BlockedGemmConfig {
  std::uint16_t dimension = 0;         // rows and columns of each of the three matrices
  std::uint16_t block_dimension = 64;  // rows and columns of one block; only 64 is accepted
  std::uint16_t tile_count = 0;        // tiles of the target; becomes the schedule's tile_count
  std::uint32_t data_base = 0;         // where every tile's four block slots start
  std::uint32_t data_limit = 0;        // end of the data window (exclusive)
};

// One block of one matrix and the home copy that its tile keeps.
struct BlockPlacement {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
};

// A planned product: the schedule and every block of the three matrices in row-major block
// order (entry block_row * grid + block_column).
struct BlockedGemmPlan {
  Schedule schedule;
  std::vector<BlockPlacement> left;
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;
};

// Returns the schedule and block placements of output = left x right for the configuration;
// fails with CompileError::Graph when the blocks, dimension or tile count do not allow the plan,
// and with CompileError::Memory when the four block slots do not fit the data window or the
// window overlaps the fixed receive buffer.
[[nodiscard]] std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(
    BlockedGemmConfig config);

}  // namespace zem::compiler
