#include "fixture.hpp"

#include <algorithm>

namespace zem::selfcheck::checks {

namespace {

constexpr std::uint32_t kHomeAddress = 0x62000;
constexpr std::uint32_t kBufferAddress = 0x52000;

bool has_allocation(const std::vector<compiler::Allocation>& allocations, compiler::TensorId tensor,
                    std::uint16_t tile, const compiler::AllocationKind& kind) {
  return std::any_of(allocations.begin(), allocations.end(), [&](const compiler::Allocation& a) {
    return a.tensor == tensor && a.tile == tile && a.kind == kind;
  });
}

}  // namespace

std::size_t count_words(const std::vector<std::uint32_t>& row, std::uint32_t word) {
  return static_cast<std::size_t>(std::count(row.begin(), row.end(), word));
}

compiler::Schedule exchange_schedule(std::vector<compiler::Transfer> transfers) {
  using compiler::AllocationKind;
  const AllocationKind home = AllocationKind::Home{};
  const AllocationKind buffer = AllocationKind::ExchangeStaging{0};

  std::vector<compiler::Allocation> allocations;
  for (const compiler::Transfer& transfer : transfers) {
    if (!has_allocation(allocations, transfer.tensor, transfer.source_tile, home)) {
      allocations.push_back(compiler::Allocation{transfer.tensor, transfer.source_tile,
                                                 kHomeAddress, transfer.bytes, 0, 1, home});
    }
    if (!has_allocation(allocations, transfer.tensor, transfer.destination_tile, buffer)) {
      allocations.push_back(compiler::Allocation{transfer.tensor, transfer.destination_tile,
                                                 kBufferAddress, transfer.bytes, 0, 1, buffer});
    }
  }

  compiler::Schedule schedule;
  schedule.phases.push_back(compiler::Phase::Exchange{std::move(transfers)});
  schedule.allocations = std::move(allocations);
  schedule.tile_count = 16;
  return schedule;
}

}  // namespace zem::selfcheck::checks
