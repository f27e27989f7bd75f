#include "zem/exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "exchange_testing.hpp"
#include "timing_internal.hpp"

namespace zem::exchange {
namespace {

using testing::IsError;

constexpr std::uint32_t kTiles = 1472;

TEST(KavoLogicalToPhysical, MapsPairsAndBlocksAcrossTheBoard) {
  struct Case {
    std::uint16_t logical, physical;
  };
  const Case cases[] = {
      {0, 0},     {1, 2},  {2, 64}, {3, 66}, {44, 1408}, {45, 1410}, {46, 1409},
      {47, 1411}, {91, 3}, {92, 4}, {93, 6}, {1470, 61}, {1471, 63},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kavo_logical_to_physical(c.logical), c.physical) << "logical " << c.logical;
  }
}

TEST(KavoLogicalToPhysical, AcceptsEveryU16WithoutWrapping) {
  // Only 0 to 1471 name tiles, but every argument must give the formula's value.
  for (std::uint32_t logical = 0; logical <= 0xFFFF; ++logical) {
    const std::uint32_t pair = logical / 2;
    const std::uint32_t block = pair / 23;
    const std::uint32_t row = block % 2 == 1 ? 22 - pair % 23 : pair % 23;
    const std::uint32_t expected = row * 64 + (block / 2) * 4 + block % 2 + (logical % 2) * 2;
    ASSERT_EQ(kavo_logical_to_physical(static_cast<std::uint16_t>(logical)),
              static_cast<std::uint16_t>(expected))
        << "logical " << logical;
  }
}

TEST(Topology, KavoIsAPermutationOfThePhysicalTiles) {
  const Topology topology = Topology::kavo();
  ASSERT_EQ(topology.tile_count(), kTiles);
  std::vector<int> seen(kTiles, 0);
  for (std::uint32_t logical = 0; logical < kTiles; ++logical) {
    const auto physical = topology.physical(static_cast<std::uint16_t>(logical));
    ASSERT_TRUE(physical.has_value()) << physical.error();
    ASSERT_LT(*physical, kTiles) << "logical " << logical;
    EXPECT_EQ(*physical, kavo_logical_to_physical(static_cast<std::uint16_t>(logical)));
    ++seen[*physical];
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

TEST(Topology, PhysicalRefusesTilesOutsideTheTopology) {
  const Topology topology = Topology::kavo();
  EXPECT_EQ(topology.physical(1471), std::uint16_t{63});
  for (const std::uint16_t logical :
       {std::uint16_t{1472}, std::uint16_t{2000}, std::uint16_t{0xFFFF}}) {
    EXPECT_TRUE(IsError(topology.physical(logical), ExchangeError::Tile{logical}));
  }
}

TEST(FabricTiming, MatchesTheTimingTable) {
  struct Case {
    std::uint32_t source, destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux;
  };
  const Case cases[] = {
      {0, 0, 1, 1, -29},      {0, 2, 2, 1, -28},    {0, 4, 7, 1, -28},   {4, 0, -5, 2, -20},
      {1, 3, -2, 2, -28},     {3, 1, -1, 2, -29},   {0, 32, 47, 1, -4},  {32, 0, -47, 2, 68},
      {0, 64, 1, 1, -31},     {0, 1471, 2, 1, -72}, {1471, 0, 1, 1, 31}, {100, 200, -29, 2, 31},
      {1440, 0, -47, 2, 112}, {1, 1412, 1, 1, -78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux);
  }
}

TEST(FabricTiming, RangesOverAllPairsOfPhysicalTiles) {
  std::int32_t min_displacement = 0, max_displacement = 0, min_mux = 0, max_mux = 0;
  bool first = true;
  for (std::uint32_t source = 0; source < kTiles; ++source) {
    for (std::uint32_t destination = 0; destination < kTiles; ++destination) {
      const std::int32_t displacement = route_displacement(source, destination);
      const std::int32_t mux = time_to_mux(source, destination);
      // The direction of a send follows the displacement's sign; there is no zero displacement.
      if (displacement == 0 || direction(source, destination) != (displacement >= 1 ? 1u : 2u)) {
        FAIL() << source << " -> " << destination << ": displacement " << displacement
               << ", direction " << direction(source, destination);
      }
      if (first) {
        min_displacement = max_displacement = displacement;
        min_mux = max_mux = mux;
        first = false;
      }
      min_displacement = std::min(min_displacement, displacement);
      max_displacement = std::max(max_displacement, displacement);
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
    }
  }
  EXPECT_EQ(min_displacement, -47);
  EXPECT_EQ(max_displacement, 47);
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
}

TEST(FabricTiming, DisplacementToItselfIsShortAndSidedByColumn) {
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    const std::uint32_t column = tile & 63;
    const bool first_half = column < 32;
    const bool forward = first_half == (column % 2 == 0);
    const std::int32_t displacement = route_displacement(tile, tile);
    if (forward) {
      EXPECT_TRUE(displacement == 1 || displacement == 2) << tile << ": " << displacement;
      EXPECT_EQ(direction(tile, tile), 1u) << tile;
    } else {
      EXPECT_TRUE(displacement == -1 || displacement == -2) << tile << ": " << displacement;
      EXPECT_EQ(direction(tile, tile), 2u) << tile;
    }
  }
}

TEST(FabricTiming, IgnoresBitsAboveBitTen) {
  const std::uint32_t tiles[] = {0, 1, 32, 100, 1412, 1440, 1471, 2047};
  const std::uint32_t high_bits[] = {1u << 11, 0xABCu << 12, 0xFFFFF800u};
  for (const std::uint32_t source : tiles) {
    for (const std::uint32_t destination : tiles) {
      for (const std::uint32_t high : high_bits) {
        SCOPED_TRACE(::testing::Message()
                     << source << " -> " << destination << " with high bits " << high);
        EXPECT_EQ(route_displacement(source | high, destination),
                  route_displacement(source, destination));
        EXPECT_EQ(route_displacement(source, destination | high),
                  route_displacement(source, destination));
        EXPECT_EQ(time_to_mux(source | high, destination | high), time_to_mux(source, destination));
        EXPECT_EQ(direction(source | high, destination), direction(source, destination));
      }
    }
  }
}

}  // namespace
}  // namespace zem::exchange
