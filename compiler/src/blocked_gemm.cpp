#include "zem/compiler/blocked_gemm.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <limits>
#include <string>

#include "compiler_internal.hpp"
#include "zem/exchange/words.hpp"

namespace zem::compiler {

namespace {

constexpr std::uint16_t kBlockDimension = 64;
constexpr std::uint32_t kBlockBytes = kBlockDimension * kBlockDimension * 4;
constexpr std::uint32_t kBlockSlots = 4;
// Received blocks always land in the top block of the receive window, whatever data window the
// configuration gives.
constexpr std::uint32_t kExchangeAddress = exchange::RECEIVE_WINDOW_END - kBlockBytes;
constexpr std::uint32_t kDataAlignment = 32;
constexpr std::size_t kLiveForever = std::numeric_limits<std::size_t>::max();

SpecializationKey copy_key() {
  return SpecializationKey{
      .operation = "copy_4096_u32",
      .shape = {kBlockDimension, kBlockDimension},
      .worker_count = 1,
      .role = "left-block-staging",
      .alignment = kDataAlignment,
  };
}

SpecializationKey gemm_key(std::size_t inner_block) {
  return SpecializationKey{
      .operation = inner_block == 0 ? "gemm_f32_64_init" : "gemm_f32_64_accumulate",
      .shape = {kBlockDimension, kBlockDimension, kBlockDimension},
      .worker_count = 6,
      .role = fmt::format("inner-block-{}", inner_block),
      .alignment = kDataAlignment,
  };
}

std::expected<void, CompileError> validate(const BlockedGemmConfig& config) {
  if (config.dimension == 0 || config.block_dimension != kBlockDimension ||
      config.dimension % config.block_dimension != 0 || config.data_base >= config.data_limit) {
    return std::unexpected(CompileError::graph(
        "blocked GEMM currently requires 64x64 blocks and divisible dimensions"));
  }
  const std::size_t grid = config.dimension / config.block_dimension;
  const std::size_t block_count = grid * grid;
  if (block_count > config.tile_count) {
    return std::unexpected(
        CompileError::graph(fmt::format("blocked GEMM requires {} output tiles but only {} are "
                                        "available",
                                        block_count, config.tile_count)));
  }
  const std::uint64_t tile_data_end =
      std::uint64_t{config.data_base} + std::uint64_t{kBlockSlots} * kBlockBytes;
  if (tile_data_end > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CompileError::memory("GEMM per-tile data address overflow"));
  }
  if (config.data_base % kDataAlignment != 0 || tile_data_end > config.data_limit) {
    return std::unexpected(
        CompileError::memory("four GEMM blocks do not fit the aligned per-tile data range"));
  }
  // Blocks received into the fixed buffer would overwrite home blocks kept there.
  if (config.data_base < exchange::RECEIVE_WINDOW_END && kExchangeAddress < config.data_limit) {
    return std::unexpected(
        CompileError::memory("GEMM data range overlaps the block receive buffer"));
  }
  return {};
}

}  // namespace

std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(BlockedGemmConfig config) {
  if (auto valid = validate(config); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // After validation grid is at most 255 and block_count at most 65,535, so every tile index
  // fits u16, every address below stays within the checked data range, and the list sizes below
  // cannot overflow a machine word.
  const std::size_t grid = config.dimension / config.block_dimension;
  const std::size_t block_count = grid * grid;
  const std::size_t temporary_base = 3 * block_count;
  const std::size_t received_per_phase = block_count - grid;

  BlockedGemmPlan plan;
  Schedule& schedule = plan.schedule;
  schedule.tile_count = config.tile_count;
  schedule.allocations.reserve(block_count * (3 * grid + 5));
  schedule.phases.reserve(4 * grid);
  plan.left.reserve(block_count);
  plan.right.reserve(block_count);
  plan.output.reserve(block_count);

  std::vector<std::uint32_t> temporary_address(block_count);
  std::vector<BlockPlacement>* const slot_lists[] = {&plan.left, &plan.right, &plan.output};
  for (std::size_t block_row = 0; block_row < grid; ++block_row) {
    for (std::size_t block_column = 0; block_column < grid; ++block_column) {
      const std::size_t index = block_row * grid + block_column;
      const auto tile = static_cast<std::uint16_t>(index);
      for (std::uint32_t slot = 0; slot < 3; ++slot) {
        const TensorId tensor{slot * block_count + index};
        const std::uint32_t address = config.data_base + slot * kBlockBytes;
        schedule.allocations.push_back(Allocation{
            .tensor = tensor,
            .tile = tile,
            .address = address,
            .size = kBlockBytes,
            .live_from = 0,
            .live_until = kLiveForever,
            .kind = AllocationKind::Home{},
        });
        slot_lists[slot]->push_back(BlockPlacement{
            .tensor = tensor,
            .tile = tile,
            .address = address,
            .block_row = static_cast<std::uint16_t>(block_row),
            .block_column = static_cast<std::uint16_t>(block_column),
        });
      }
      temporary_address[index] = config.data_base + 3 * kBlockBytes;
    }
  }

  const auto left_block = [&](std::size_t r, std::size_t c) { return TensorId{r * grid + c}; };
  const auto right_block = [&](std::size_t r, std::size_t c) {
    return TensorId{block_count + r * grid + c};
  };
  const auto temporary_block = [&](std::size_t k, std::size_t tile) {
    return TensorId{temporary_base + k * block_count + tile};
  };
  const auto staging = [&](TensorId tensor, std::size_t tile, std::size_t phase) {
    return Allocation{
        .tensor = tensor,
        .tile = static_cast<std::uint16_t>(tile),
        .address = kExchangeAddress,
        .size = kBlockBytes,
        .live_from = phase,
        .live_until = phase + 1,
        .kind = AllocationKind::ExchangeStaging{phase},
    };
  };

  for (std::size_t k = 0; k < grid; ++k) {
    // Left blocks of block column k travel along their block rows.
    const std::size_t left_exchange_phase = schedule.phases.size();
    Phase::Exchange left_exchange;
    left_exchange.transfers.reserve(received_per_phase);
    for (std::size_t r = 0; r < grid; ++r) {
      for (std::size_t c = 0; c < grid; ++c) {
        if (c == k) continue;
        const std::size_t d = r * grid + c;
        left_exchange.transfers.push_back(Transfer{
            .source_tile = static_cast<std::uint16_t>(r * grid + k),
            .destination_tile = static_cast<std::uint16_t>(d),
            .tensor = left_block(r, k),
            .bytes = kBlockBytes,
        });
        schedule.allocations.push_back(staging(left_block(r, k), d, left_exchange_phase));
      }
    }
    schedule.phases.push_back(std::move(left_exchange));

    // Every receiver copies its left block out of the receive buffer before the right blocks
    // arrive in the same buffer.
    const std::size_t copy_phase = schedule.phases.size();
    Phase::Compute copy{.op = OpId{copy_phase}, .commands = {}};
    copy.commands.reserve(received_per_phase);
    for (std::size_t r = 0; r < grid; ++r) {
      for (std::size_t c = 0; c < grid; ++c) {
        if (c == k) continue;
        const std::size_t d = r * grid + c;
        const TensorId temporary = temporary_block(k, d);
        schedule.allocations.push_back(Allocation{
            .tensor = temporary,
            .tile = static_cast<std::uint16_t>(d),
            .address = temporary_address[d],
            .size = kBlockBytes,
            .live_from = copy_phase,
            .live_until = copy_phase + 2,
            .kind = AllocationKind::Home{},
        });
        copy.commands.push_back(KernelCommand{
            .tile = static_cast<std::uint16_t>(d),
            .output = temporary,
            .inputs = {left_block(r, k), left_block(r, k)},
            .specialization = copy_key(),
        });
      }
    }
    schedule.phases.push_back(std::move(copy));

    // Right blocks of block row k travel along their block columns, column by column.
    const std::size_t right_exchange_phase = schedule.phases.size();
    Phase::Exchange right_exchange;
    right_exchange.transfers.reserve(received_per_phase);
    for (std::size_t c = 0; c < grid; ++c) {
      for (std::size_t r = 0; r < grid; ++r) {
        if (r == k) continue;
        const std::size_t d = r * grid + c;
        right_exchange.transfers.push_back(Transfer{
            .source_tile = static_cast<std::uint16_t>(k * grid + c),
            .destination_tile = static_cast<std::uint16_t>(d),
            .tensor = right_block(k, c),
            .bytes = kBlockBytes,
        });
        schedule.allocations.push_back(staging(right_block(k, c), d, right_exchange_phase));
      }
    }
    schedule.phases.push_back(std::move(right_exchange));

    const std::size_t gemm_phase = schedule.phases.size();
    Phase::Compute gemm{.op = OpId{gemm_phase}, .commands = {}};
    gemm.commands.reserve(block_count);
    const SpecializationKey key = gemm_key(k);
    for (std::size_t r = 0; r < grid; ++r) {
      for (std::size_t c = 0; c < grid; ++c) {
        const std::size_t d = r * grid + c;
        const TensorId left_tensor = c == k ? left_block(r, k) : temporary_block(k, d);
        gemm.commands.push_back(KernelCommand{
            .tile = static_cast<std::uint16_t>(d),
            .output = TensorId{2 * block_count + d},
            .inputs = {left_tensor, right_block(k, c)},
            .specialization = key,
        });
      }
    }
    schedule.phases.push_back(std::move(gemm));
  }
  return plan;
}

}  // namespace zem::compiler
