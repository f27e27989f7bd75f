#include "zem/compiler/lowered.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zem/exchange/words.hpp"

namespace zem::compiler {
namespace {

const std::vector<std::uint32_t> kInactive = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

LoweredExchangeEpoch epoch_with_program() {
  LoweredExchangeEpoch epoch;
  epoch.tile_rows[3] = {0x41800003, 0x40A00009, 0x79E00001, 0x43A00000};
  epoch.cost = ExchangeCost{1, 10, 16};
  return epoch;
}

TEST(RowFor, TileWithoutProgramGetsAFreshInactiveRow) {
  const LoweredExchangeEpoch epoch = epoch_with_program();
  for (std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{4}, std::uint16_t{65535}}) {
    SCOPED_TRACE(tile);
    std::vector<std::uint32_t> row = epoch.row_for(tile);
    EXPECT_EQ(row, kInactive);
    EXPECT_EQ(exchange::plan_event_cycles(row), 0u);
    row[0] = 0;
    EXPECT_EQ(epoch.row_for(tile), kInactive);
  }
  EXPECT_EQ(LoweredExchangeEpoch{}.row_for(0), kInactive);
}

TEST(RowFor, TileWithProgramGetsACopyOfIt) {
  const LoweredExchangeEpoch epoch = epoch_with_program();
  std::vector<std::uint32_t> row = epoch.row_for(3);
  EXPECT_EQ(row, epoch.tile_rows.at(3));
  row.push_back(7);
  EXPECT_EQ(epoch.tile_rows.at(3).size(), 4u);
}

TEST(LoweredRecords, EqualityLooksAtEveryWordAndCounter) {
  const LoweredExchangePhase phase{7, {epoch_with_program()}, ExchangeCost{1, 10, 16}};
  EXPECT_EQ(phase, phase);

  LoweredExchangePhase other_word = phase;
  other_word.epochs[0].tile_rows[3][1] = 0x40A00008;
  EXPECT_NE(phase, other_word);

  LoweredExchangePhase other_payload = phase;
  other_payload.cost.payload_words = 17;
  EXPECT_NE(phase, other_payload);

  LoweredExchangePhase other_tile = phase;
  other_tile.epochs[0].tile_rows[4] = {};
  EXPECT_NE(phase, other_tile);

  EXPECT_EQ(ExchangeCost{}, (ExchangeCost{0, 0, 0}));
}

TEST(LoweredRecords, DebugPrints) {
  EXPECT_EQ(fmt::format("{}", ExchangeCost{}),
            "ExchangeCost { launches: 0, estimated_cycles: 0, payload_words: 0 }");
  EXPECT_EQ(fmt::format("{}", ExchangeCost{1, 186, 16}),
            "ExchangeCost { launches: 1, estimated_cycles: 186, payload_words: 16 }");
  EXPECT_EQ(fmt::format("{}", ExchangeAddressing::Relative), "Relative");

  LoweredExchangeGroup group{0, {1, 2}, TensorId{3}, 64, ExchangeAddressing::Absolute, {}, {{}}};
  group.sender = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(fmt::format("{}", group),
            "LoweredExchangeGroup { source_tile: 0, destination_tiles: [1, 2], tensor: "
            "TensorId(3), bytes: 64, addressing: Absolute, sender: [1, 2, 3, 4, 5, 6, 7, 8, 9], "
            "receivers: [[0, 0, 0, 0, 0, 0, 0, 0, 0]] }");

  LoweredExchangeEpoch epoch;
  epoch.tile_rows[2] = {1103101955, 1134559232};
  epoch.tile_rows[0] = {};
  EXPECT_EQ(fmt::format("{}", LoweredExchangePhase{12, {epoch}, ExchangeCost{}}),
            "LoweredExchangePhase { phase: 12, epochs: [LoweredExchangeEpoch { groups: [], "
            "tile_rows: {0: [], 2: [1103101955, 1134559232]}, cost: ExchangeCost { launches: 0, "
            "estimated_cycles: 0, payload_words: 0 } }], cost: ExchangeCost { launches: 0, "
            "estimated_cycles: 0, payload_words: 0 } }");
  EXPECT_EQ(fmt::format("{}", LoweredExchangePhase{}),
            "LoweredExchangePhase { phase: 0, epochs: [], cost: ExchangeCost { launches: 0, "
            "estimated_cycles: 0, payload_words: 0 } }");
}

}  // namespace
}  // namespace zem::compiler
