#include "zem/compiler/sram.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include "compiler_internal.hpp"
#include "tile_address_order.hpp"
#include "zem/compiler/allocation_index.hpp"

namespace zem::compiler {

namespace {

constexpr std::uint64_t kU32Range = std::uint64_t{1} << 32;

// The element count, saturated: Tensor::elements wraps on shapes whose product leaves the machine
// word, and a wrapped count would make a huge tensor look small.
std::size_t saturating_elements(const Tensor& tensor) {
  if (std::find(tensor.shape.begin(), tensor.shape.end(), std::size_t{0}) != tensor.shape.end()) {
    return 0;
  }
  std::size_t count = 1;
  for (std::size_t dimension : tensor.shape) {
    if (count > std::numeric_limits<std::size_t>::max() / dimension) {
      return std::numeric_limits<std::size_t>::max();
    }
    count *= dimension;
  }
  return count;
}

// The saturated element count times the element size; nothing when that product leaves the
// machine word.
std::optional<std::size_t> element_bytes(const Tensor& tensor) {
  const std::size_t elements = saturating_elements(tensor);
  const std::size_t element_size = tensor.dtype.size();
  if (elements > std::numeric_limits<std::size_t>::max() / element_size) {
    return std::nullopt;
  }
  return elements * element_size;
}

// Rounds up to a multiple of the alignment, an alignment of 0 counting as 1; never wraps, as the
// sum stays below 2^33.
std::uint64_t round_up(std::uint32_t value, std::uint32_t alignment) {
  const std::uint64_t step = std::max<std::uint32_t>(alignment, 1);
  return (value + step - 1) / step * step;
}

}  // namespace

std::size_t saturating_bytes(const Tensor& tensor) {
  return element_bytes(tensor).value_or(std::numeric_limits<std::size_t>::max());
}

std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  return static_cast<std::uint32_t>(round_up(value, alignment));
}

std::optional<std::uint32_t> checked_align_u32(std::uint32_t value, std::uint32_t alignment) {
  const std::uint64_t rounded = round_up(value, alignment);
  if (rounded >= kU32Range) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(rounded);
}

std::size_t local_bytes(const Tensor& tensor, const Layout& layout) {
  // Bytes beyond the machine word saturate the share itself, whatever the tile count.
  const std::optional<std::size_t> total = element_bytes(tensor);
  if (!total) {
    return std::numeric_limits<std::size_t>::max();
  }
  const std::size_t bytes = *total;
  const std::size_t tiles = std::max<std::size_t>(layout.tiles.size(), 1);
  return bytes / tiles + (bytes % tiles != 0 ? 1 : 0);
}

namespace {

// The first fit of one region among a tile's earlier regions: the lowest address at or above the
// window's base, rounded to the alignment, at which it meets no region live in a common phase.
// The label, which only the error text needs, is made only on failure.
template <typename Label>
std::expected<std::uint32_t, CompileError> first_fit(
    const TileAddressOrder& earlier, std::uint16_t tile, std::uint32_t size, std::size_t live_from,
    std::size_t live_until, std::uint32_t alignment, std::uint32_t allocation_base,
    std::uint32_t allocation_limit, const Label& label) {
  // Rounding the first candidate too keeps every region aligned even under an unaligned base.
  const std::optional<std::uint32_t> first = checked_align_u32(allocation_base, alignment);
  if (!first) {
    return std::unexpected(CompileError::memory("address overflow"));
  }
  const std::optional<std::uint32_t> address =
      earlier.lowest_free(*first, size, live_from, live_until, alignment);
  if (!address) {
    return std::unexpected(CompileError::memory("address overflow"));
  }
  if (std::uint64_t{*address} + size > allocation_limit) {
    return std::unexpected(CompileError::memory(
        fmt::format("tile {} exceeds data limit allocating {}", tile, label())));
  }
  return *address;
}

}  // namespace

std::expected<void, CompileError> allocate_region(
    std::vector<Allocation>& allocations, TileAllocations& by_tile, TensorId tensor,
    std::uint16_t tile, std::uint32_t size, std::size_t live_from, std::size_t live_until,
    std::uint32_t alignment, AllocationKind kind, std::uint32_t allocation_base,
    std::uint32_t allocation_limit, std::string_view label) {
  std::vector<Allocation>& earlier = by_tile[tile];
  const auto address =
      first_fit(TileAddressOrder(earlier), tile, size, live_from, live_until, alignment,
                allocation_base, allocation_limit, [label] { return label; });
  if (!address) {
    return std::unexpected(address.error());
  }
  Allocation placed{tensor, tile, *address, size, live_from, live_until, std::move(kind)};
  earlier.push_back(placed);
  allocations.push_back(std::move(placed));
  return {};
}

std::expected<std::vector<Allocation>, CompileError> plan_memory(const Graph& graph,
                                                                 std::span<const Layout> layouts,
                                                                 std::span<const Phase> phases,
                                                                 const CompilerOptions& options) {
  const std::size_t tensor_count = graph.tensors.size();
  if (layouts.size() != tensor_count) {
    return std::unexpected(CompileError::graph("layout count does not match tensor count"));
  }
  const auto unknown_tensor = [&](TensorId id) -> std::expected<void, CompileError> {
    if (id.value >= tensor_count) {
      return std::unexpected(CompileError::graph(fmt::format("unknown tensor {}", id.value)));
    }
    return {};
  };

  // Lifetimes, both ends live.
  std::vector<std::size_t> produced(tensor_count, 0);
  std::vector<std::size_t> last_read(tensor_count, 0);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = phases[p].exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        if (auto known = unknown_tensor(transfer.tensor); !known) {
          return std::unexpected(known.error());
        }
        last_read[transfer.tensor.value] = std::max(last_read[transfer.tensor.value], p);
      }
    } else if (const auto* compute = phases[p].compute()) {
      if (compute->op.value >= graph.ops.size()) {
        return std::unexpected(
            CompileError::graph(fmt::format("unknown op {}", compute->op.value)));
      }
      const Op& op = graph.ops[compute->op.value];
      if (auto known = unknown_tensor(op.output); !known) {
        return std::unexpected(known.error());
      }
      produced[op.output.value] = p;
      for (TensorId input : op.inputs) {
        if (auto known = unknown_tensor(input); !known) {
          return std::unexpected(known.error());
        }
        last_read[input.value] = std::max(last_read[input.value], p);
      }
    }
  }
  for (TensorId output : graph.outputs) {
    if (auto known = unknown_tensor(output); !known) {
      return std::unexpected(known.error());
    }
    last_read[output.value] = phases.size();
  }
  // A tensor written but never read would otherwise end its lifetime before it begins, and
  // regions live while it is written could be handed its bytes.
  for (std::size_t t = 0; t < tensor_count; ++t) {
    last_read[t] = std::max(last_read[t], produced[t]);
  }

  std::vector<Allocation> allocations;
  // Every tile's regions so far in address order, kept across the whole plan so that a placement
  // walks its tile's regions once.
  std::unordered_map<std::uint16_t, TileAddressOrder> by_tile;
  const auto place = [&](TensorId tensor, std::uint16_t tile, std::uint32_t size,
                         std::size_t live_from, std::size_t live_until, std::uint32_t alignment,
                         AllocationKind kind, std::uint32_t base, std::uint32_t limit,
                         const auto& label) -> std::expected<void, CompileError> {
    TileAddressOrder& earlier = by_tile[tile];
    const auto address =
        first_fit(earlier, tile, size, live_from, live_until, alignment, base, limit, label);
    if (!address) {
      return std::unexpected(address.error());
    }
    earlier.insert({*address, size, live_from, live_until});
    allocations.push_back(Allocation{tensor, tile, *address, size, live_from, live_until, kind});
    return {};
  };

  for (std::size_t t = 0; t < tensor_count; ++t) {
    const Tensor& tensor = graph.tensors[t];
    const Layout& layout = layouts[t];
    const std::size_t share = local_bytes(tensor, layout);
    if (layout.tiles.empty()) {
      continue;
    }
    // No window reaches 2^32, so such a share cannot fit anywhere; report it where the first
    // placement would have failed rather than place a truncated size.
    if (share >= kU32Range) {
      return std::unexpected(CompileError::memory(fmt::format(
          "tile {} exceeds data limit allocating {}", layout.tiles.front(), tensor.name)));
    }
    const std::optional<std::uint32_t> size =
        checked_align_u32(static_cast<std::uint32_t>(share), layout.alignment);
    if (!size) {
      return std::unexpected(CompileError::memory("address overflow"));
    }
    for (std::uint16_t tile : layout.tiles) {
      if (auto placed = place(TensorId{t}, tile, *size, produced[t], last_read[t], layout.alignment,
                              AllocationKind::Home{}, options.data_base, options.data_limit,
                              [&] { return std::string_view(tensor.name); });
          !placed) {
        return std::unexpected(placed.error());
      }
    }
  }

  // Receive buffers of phase p are made only while phase p is walked, so the regions that got one
  // in this phase tell whether the result already holds a transfer's buffer.
  std::unordered_set<TensorRegion, TensorRegionHash> staged;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].exchange();
    if (exchange == nullptr) {
      continue;
    }
    staged.clear();
    for (const Transfer& transfer : exchange->transfers) {
      if (!staged.insert(TensorRegion{transfer.tensor, transfer.destination_tile}).second) {
        continue;
      }
      const std::optional<std::uint32_t> size = checked_align_u32(transfer.bytes, 16);
      if (!size) {
        return std::unexpected(CompileError::memory("address overflow"));
      }
      if (auto placed = place(
              transfer.tensor, transfer.destination_tile, *size, p, p + 1, 16,
              AllocationKind::ExchangeStaging{p}, options.exchange_base, options.exchange_limit,
              [&] { return fmt::format("tensor {} exchange staging", transfer.tensor.value); });
          !placed) {
        return std::unexpected(placed.error());
      }
    }
  }
  return allocations;
}

}  // namespace zem::compiler
