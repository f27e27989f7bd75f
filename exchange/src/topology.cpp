#include "zem/exchange/topology.hpp"

#include <cstdlib>

#include "timing_internal.hpp"

namespace zem::exchange {

Topology Topology::kavo() {
  constexpr std::uint16_t kTiles = 1472;
  std::vector<std::uint16_t> map;
  map.reserve(kTiles);
  for (std::uint16_t logical = 0; logical < kTiles; ++logical) {
    map.push_back(kavo_logical_to_physical(logical));
  }
  return Topology(std::move(map));
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) {
    return std::unexpected(ExchangeError::Tile{logical});
  }
  return logical_to_physical_[logical];
}

std::uint16_t kavo_logical_to_physical(std::uint16_t logical) {
  // Computed in u32: every intermediate of a u16 argument stays below 2^16 anyway, but this keeps
  // the arithmetic free of integer promotions to signed int.
  const std::uint32_t pair = logical / 2u;
  const std::uint32_t lane = logical % 2u;
  const std::uint32_t block = pair / 23u;
  std::uint32_t row = pair % 23u;
  if (block % 2u == 1u) {
    row = 22u - row;
  }
  const std::uint32_t column = (block / 2u) * 4u + (block % 2u);
  return static_cast<std::uint16_t>(row * 64u + column + lane * 2u);
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const auto source_raw = static_cast<std::int32_t>((source >> 2) & 15u);
  const auto destination_raw = static_cast<std::int32_t>((destination >> 2) & 15u);
  // The groups of the second half of a row count back from 7 to 0.
  const std::int32_t source_column = source_raw <= 7 ? source_raw : (source_raw ^ 15);
  const std::int32_t destination_column =
      destination_raw <= 7 ? destination_raw : (destination_raw ^ 15);
  const std::int32_t source_mux =
      source_column + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1u));
  const std::int32_t base = (destination_column - source_mux) * 6;
  const auto destination_lane = static_cast<std::int32_t>(destination & 3u);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1) {
    return destination_half == destination_lane ? base + 1 : base + 5;
  }
  return destination_half == static_cast<std::int32_t>(destination & 1u) ? base + 2 : base + 4;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const auto source_raw = static_cast<std::int32_t>((source >> 2) & 15u);
  const auto destination_raw = static_cast<std::int32_t>((destination >> 2) & 15u);
  const auto source_low = static_cast<std::int32_t>((source >> 2) & 7u);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t source_edge = source_raw > 7 ? ((source_raw * 4) ^ 0x3C) : source_raw * 4;
  const std::int32_t destination_edge =
      destination_raw > 7 ? ((destination_raw * 4) ^ 0x3C) : destination_raw * 4;
  const auto local = static_cast<std::int32_t>(((source >> 2) & 8u) | ((source >> 3) & 3u));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20u) == 0;
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = (static_cast<std::int32_t>((source >> 6) & 31u) -
                                    static_cast<std::int32_t>((destination >> 6) & 31u)) *
                                   2;
  return crossing + source_edge + turn - destination_edge + group_delta + std::abs(displacement) -
         34;
}

}  // namespace zem::exchange
