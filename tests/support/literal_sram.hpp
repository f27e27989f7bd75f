// The SRAM plan by the literal first-fit search: after every jump a tile's placement-ordered list
// is scanned again from its start. It is the algorithm the optimised planner is compared with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"
#include "zem/compiler/schedule.hpp"
#include "zem/compiler/sram.hpp"

namespace zem::test_support {

// The value rounded up to the alignment (0 counts as 1), or nothing when that leaves the 32-bit
// range.
inline std::optional<std::uint32_t> aligned(std::uint64_t value, std::uint32_t alignment) {
  const std::uint64_t step = std::max<std::uint32_t>(alignment, 1);
  const std::uint64_t rounded = (value + step - 1) / step * step;
  if (rounded > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(rounded);
}

// Places one region at the lowest aligned address from `base` that no earlier region of the tile
// with a meeting lifetime covers, appending it to both lists; fails as the planner does when the
// region would pass `limit` or the 32-bit range.
inline std::expected<void, compiler::CompileError> literal_allocate_region(
    std::vector<compiler::Allocation>& allocations, compiler::TileAllocations& by_tile,
    compiler::TensorId tensor, std::uint16_t tile, std::uint32_t size, std::size_t live_from,
    std::size_t live_until, std::uint32_t alignment, compiler::AllocationKind kind,
    std::uint32_t base, std::uint32_t limit, std::string_view label) {
  using compiler::Allocation;
  using compiler::CompileError;
  std::vector<Allocation>& earlier = by_tile[tile];
  const std::optional<std::uint32_t> first = aligned(base, alignment);
  if (!first) {
    return std::unexpected(CompileError::memory("address overflow"));
  }
  std::uint64_t candidate = *first;
  for (;;) {
    const std::uint64_t end = candidate + size;
    if (end > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(CompileError::memory("address overflow"));
    }
    const Allocation* conflict = nullptr;
    for (const Allocation& o : earlier) {
      if (compiler::lifetimes_overlap(live_from, live_until, o.live_from, o.live_until) &&
          candidate < std::uint64_t{o.address} + o.size && o.address < end) {
        conflict = &o;
        break;
      }
    }
    if (conflict == nullptr) {
      if (end > limit) {
        return std::unexpected(CompileError::memory("tile " + std::to_string(tile) +
                                                    " exceeds data limit allocating " +
                                                    std::string(label)));
      }
      break;
    }
    const std::optional<std::uint32_t> next =
        aligned(std::uint64_t{conflict->address} + conflict->size, alignment);
    if (!next) {
      return std::unexpected(CompileError::memory("address overflow"));
    }
    candidate = *next;
  }
  const Allocation placed{tensor,     tile, static_cast<std::uint32_t>(candidate), size, live_from,
                          live_until, kind};
  earlier.push_back(placed);
  allocations.push_back(placed);
  return {};
}

// The whole plan with the literal search: lifetimes, home shares in tensor order, then receive
// buffers in phase and transfer order; returns the allocation list or the first failure.
inline std::expected<std::vector<compiler::Allocation>, compiler::CompileError> literal_plan_memory(
    const compiler::Graph& graph, const std::vector<compiler::Layout>& layouts,
    const std::vector<compiler::Phase>& phases, const compiler::CompilerOptions& options) {
  using compiler::Allocation;
  using compiler::AllocationKind;
  using compiler::CompileError;
  using compiler::TensorId;
  using compiler::Transfer;
  const std::size_t tensor_count = graph.tensors.size();
  std::vector<std::size_t> produced(tensor_count, 0);
  std::vector<std::size_t> last_read(tensor_count, 0);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = phases[p].exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        last_read[transfer.tensor.value] = std::max(last_read[transfer.tensor.value], p);
      }
    } else if (const auto* compute = phases[p].compute()) {
      const compiler::Op& op = graph.ops[compute->op.value];
      produced[op.output.value] = p;
      for (TensorId input : op.inputs) {
        last_read[input.value] = std::max(last_read[input.value], p);
      }
    }
  }
  for (TensorId output : graph.outputs) {
    last_read[output.value] = phases.size();
  }
  for (std::size_t t = 0; t < tensor_count; ++t) {
    last_read[t] = std::max(last_read[t], produced[t]);
  }
  std::vector<Allocation> allocations;
  compiler::TileAllocations by_tile;
  for (std::size_t t = 0; t < tensor_count; ++t) {
    const compiler::Layout& layout = layouts[t];
    const auto share = static_cast<std::uint32_t>(compiler::local_bytes(graph.tensors[t], layout));
    const std::optional<std::uint32_t> size = aligned(share, layout.alignment);
    if (!size) {
      return std::unexpected(CompileError::memory("address overflow"));
    }
    for (std::uint16_t tile : layout.tiles) {
      if (auto placed =
              literal_allocate_region(allocations, by_tile, TensorId{t}, tile, *size, produced[t],
                                      last_read[t], layout.alignment, AllocationKind::Home{},
                                      options.data_base, options.data_limit, graph.tensors[t].name);
          !placed) {
        return std::unexpected(placed.error());
      }
    }
  }
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].exchange();
    if (exchange == nullptr) {
      continue;
    }
    for (const Transfer& transfer : exchange->transfers) {
      const AllocationKind kind = AllocationKind::ExchangeStaging{p};
      const auto& earlier = by_tile[transfer.destination_tile];
      if (std::any_of(earlier.begin(), earlier.end(), [&](const Allocation& a) {
            return a.tensor == transfer.tensor && a.kind == kind;
          })) {
        continue;
      }
      const std::optional<std::uint32_t> size = aligned(transfer.bytes, 16);
      if (!size) {
        return std::unexpected(CompileError::memory("address overflow"));
      }
      if (auto placed = literal_allocate_region(
              allocations, by_tile, transfer.tensor, transfer.destination_tile, *size, p, p + 1, 16,
              kind, options.exchange_base, options.exchange_limit,
              "tensor " + std::to_string(transfer.tensor.value) + " exchange staging");
          !placed) {
        return std::unexpected(placed.error());
      }
    }
  }
  return allocations;
}

}  // namespace zem::test_support
