#include "zem/compiler/allocation_index.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zem::compiler {

namespace {

// Region order: tensor first, then tile.
bool region_before(const Allocation* left, const Allocation* right) {
  return left->tensor.value != right->tensor.value ? left->tensor.value < right->tensor.value
                                                   : left->tile < right->tile;
}

std::unexpected<CompileError> missing_home(TensorId tensor, std::uint16_t tile) {
  return std::unexpected(CompileError::memory(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile)));
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) {
  // The list is cut into runs that are already in region order; a compiled schedule has a few
  // (its home shares, then its receive buffers), so merging them costs about one pass. Merging
  // adjacent runs, the earlier first on ties, keeps every region in schedule order.
  by_region_.reserve(allocations.size());
  std::vector<std::size_t> runs{0};
  for (const Allocation& allocation : allocations) {
    if (!by_region_.empty() && region_before(&allocation, by_region_.back())) {
      runs.push_back(by_region_.size());
    }
    by_region_.push_back(&allocation);
  }
  runs.push_back(by_region_.size());
  if (runs.size() > 2) {
    std::vector<const Allocation*> merged_into(by_region_.size());
    while (runs.size() > 2) {
      std::vector<std::size_t> merged{0};
      for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
        const auto at = [this](std::size_t position) {
          return by_region_.begin() + static_cast<std::ptrdiff_t>(position);
        };
        const std::size_t end = r + 2 < runs.size() ? runs[r + 2] : runs[r + 1];
        std::merge(at(runs[r]), at(runs[r + 1]), at(runs[r + 1]), at(end),
                   merged_into.begin() + static_cast<std::ptrdiff_t>(runs[r]), region_before);
        merged.push_back(end);
      }
      by_region_.swap(merged_into);
      runs.swap(merged);
    }
  }

  entries_.reserve(by_region_.size());
  for (std::size_t start = 0; start < by_region_.size();) {
    const std::size_t tensor = by_region_[start]->tensor.value;
    TensorEntries entries{start, start, by_region_[start]->tile, true};
    for (; entries.end < by_region_.size() && by_region_[entries.end]->tensor.value == tensor;
         ++entries.end) {
      const Allocation& allocation = *by_region_[entries.end];
      entries.dense =
          entries.dense && allocation.tile == entries.first_tile + (entries.end - start);
      entries_.push_back(RegionEntry{allocation.live_until, allocation.address, allocation.tile,
                                     allocation.kind.is_home()});
    }
    by_tensor_.push_back(entries);
    tensors_.push_back(tensor);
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

std::pair<std::size_t, std::size_t> AllocationIndex::region_range(TensorId tensor,
                                                                  std::uint16_t tile) const {
  const TensorEntries* entries = tensor_entries(tensor);
  if (entries == nullptr) {
    return {0, 0};
  }
  if (entries->dense) {
    const std::size_t offset = tile - std::size_t{entries->first_tile};
    if (tile < entries->first_tile || offset >= entries->end - entries->start) {
      return {0, 0};
    }
    return {entries->start + offset, entries->start + offset + 1};
  }
  const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(entries->start);
  const auto last = entries_.begin() + static_cast<std::ptrdiff_t>(entries->end);
  const auto lower = std::partition_point(
      first, last, [tile](const RegionEntry& entry) { return entry.tile < tile; });
  const auto upper = std::partition_point(
      lower, last, [tile](const RegionEntry& entry) { return entry.tile == tile; });
  return {static_cast<std::size_t>(lower - entries_.begin()),
          static_cast<std::size_t>(upper - entries_.begin())};
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const auto [first, last] = region_range(tensor, tile);
  return std::span<const Allocation* const>(by_region_).subspan(first, last - first);
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor,
                                                                         std::uint16_t tile) const {
  const auto [first, last] = region_range(tensor, tile);
  for (std::size_t position = first; position < last; ++position) {
    if (entries_[position].home) {
      return entries_[position].address;
    }
  }
  return missing_home(tensor, tile);
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(
    TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const {
  // A receive buffer is the input only for the phase it was filled for; a buffer that merely
  // stays live across this phase belongs to another reader.
  // One pass finds both: the buffer filled for this phase, else the first home share.
  const auto [first, last] = region_range(tensor, tile);
  std::size_t home = last;
  for (std::size_t position = first; position < last; ++position) {
    if (entries_[position].home) {
      home = std::min(home, position);
    } else if (entries_[position].live_until == compute_phase) {
      return entries_[position].address;
    }
  }
  if (home != last) {
    return entries_[home].address;
  }
  return missing_home(tensor, tile);
}

}  // namespace zem::compiler
