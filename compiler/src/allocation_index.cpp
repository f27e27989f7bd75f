#include "zem/compiler/allocation_index.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zem::compiler {

namespace {

// One allocation's region and its position in the list, so that ordering and grouping read the
// allocation list only once.
struct Key {
  std::size_t tensor = 0;
  std::size_t position = 0;
  std::uint16_t tile = 0;

  // Region order: tensor first, then tile.
  bool operator<(const Key& other) const {
    return tensor != other.tensor ? tensor < other.tensor : tile < other.tile;
  }
};

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) {
  std::vector<Key> keys;
  keys.reserve(allocations.size());
  // The list is cut into runs that are already in region order; a compiled schedule has a few
  // (its home shares, then its receive buffers), so merging them costs about one pass. Merging
  // adjacent runs, the earlier first on ties, keeps every region in schedule order.
  std::vector<std::size_t> runs{0};
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Key key{allocations[position].tensor.value, position, allocations[position].tile};
    if (!keys.empty() && key < keys.back()) {
      runs.push_back(position);
    }
    keys.push_back(key);
  }
  runs.push_back(keys.size());
  if (runs.size() > 2) {
    std::vector<Key> merged_into(keys.size());
    while (runs.size() > 2) {
      std::vector<std::size_t> merged{0};
      for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
        const std::size_t end = r + 2 < runs.size() ? runs[r + 2] : runs[r + 1];
        std::merge(keys.begin() + static_cast<std::ptrdiff_t>(runs[r]),
                   keys.begin() + static_cast<std::ptrdiff_t>(runs[r + 1]),
                   keys.begin() + static_cast<std::ptrdiff_t>(runs[r + 1]),
                   keys.begin() + static_cast<std::ptrdiff_t>(end),
                   merged_into.begin() + static_cast<std::ptrdiff_t>(runs[r]));
        merged.push_back(end);
      }
      keys.swap(merged_into);
      runs.swap(merged);
    }
  }

  by_region_.reserve(keys.size());
  for (std::size_t start = 0; start < keys.size();) {
    TensorEntries entries{start, start, keys[start].tile, true};
    while (entries.end < keys.size() && keys[entries.end].tensor == keys[start].tensor) {
      entries.dense =
          entries.dense && keys[entries.end].tile == entries.first_tile + (entries.end - start);
      by_region_.push_back(&allocations[keys[entries.end].position]);
      ++entries.end;
    }
    by_tensor_.push_back(entries);
    tensors_.push_back(keys[start].tensor);
    start = entries.end;
  }
  // Compiled schedules number their tensors from 0 without gaps, which a table serves best.
  if (!tensors_.empty() && tensors_.back() < 4 * tensors_.size() + 1024) {
    tensor_slot_.assign(tensors_.back() + 1, 0);
    for (std::size_t slot = 0; slot < tensors_.size(); ++slot) {
      tensor_slot_[tensors_[slot]] = static_cast<std::uint32_t>(slot + 1);
    }
  }
}

const AllocationIndex::TensorEntries* AllocationIndex::tensor_entries(TensorId tensor) const {
  if (!tensor_slot_.empty()) {
    if (tensor.value >= tensor_slot_.size() || tensor_slot_[tensor.value] == 0) {
      return nullptr;
    }
    return &by_tensor_[tensor_slot_[tensor.value] - 1];
  }
  const auto found = std::lower_bound(tensors_.begin(), tensors_.end(), tensor.value);
  if (found == tensors_.end() || *found != tensor.value) {
    return nullptr;
  }
  return &by_tensor_[static_cast<std::size_t>(found - tensors_.begin())];
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const TensorEntries* entries = tensor_entries(tensor);
  if (entries == nullptr) {
    return {};
  }
  const std::span<const Allocation* const> all(by_region_);
  if (entries->dense) {
    const std::size_t offset = tile - std::size_t{entries->first_tile};
    if (tile < entries->first_tile || offset >= entries->end - entries->start) {
      return {};
    }
    return all.subspan(entries->start + offset, 1);
  }
  const auto first = by_region_.begin() + static_cast<std::ptrdiff_t>(entries->start);
  const auto last = by_region_.begin() + static_cast<std::ptrdiff_t>(entries->end);
  const auto lower = std::partition_point(
      first, last, [tile](const Allocation* allocation) { return allocation->tile < tile; });
  const auto upper = std::partition_point(
      lower, last, [tile](const Allocation* allocation) { return allocation->tile == tile; });
  return all.subspan(static_cast<std::size_t>(lower - by_region_.begin()),
                     static_cast<std::size_t>(upper - lower));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor,
                                                                         std::uint16_t tile) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.is_home()) {
      return allocation->address;
    }
  }
  return std::unexpected(CompileError::memory(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile)));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(
    TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const {
  // A receive buffer is the input only for the phase it was filled for; a buffer that merely
  // stays live across this phase belongs to another reader.
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.staging() != nullptr && allocation->live_until == compute_phase) {
      return allocation->address;
    }
  }
  return home_address(tensor, tile);
}

}  // namespace zem::compiler
