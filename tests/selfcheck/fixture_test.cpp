#include "fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zem::selfcheck::checks {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::TensorId;
using compiler::Transfer;

Transfer transfer(std::size_t tensor, std::uint32_t bytes, std::uint16_t source,
                  std::uint16_t destination) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t size) {
  return Allocation{TensorId{tensor}, tile, 0x62000, size, 0, 1, AllocationKind::Home{}};
}

Allocation buffer(std::size_t tensor, std::uint16_t tile, std::uint32_t size) {
  return Allocation{
      TensorId{tensor}, tile, 0x52000, size, 0, 1, AllocationKind::ExchangeStaging{0}};
}

TEST(ExchangeSchedule, EmptyListGivesOneEmptyExchangePhase) {
  const compiler::Schedule schedule = exchange_schedule({});
  EXPECT_EQ(schedule, (compiler::Schedule{{}, {compiler::Phase::Exchange{}}, {}, 16, {}}));
}

TEST(ExchangeSchedule, OneHomePerSourceAndOneBufferPerDestination) {
  struct Case {
    const char* label;
    std::vector<Transfer> transfers;
    std::vector<Allocation> allocations;
  };
  const std::vector<Case> cases = {
      {"fan-out shares the home sized by the first transfer",
       {transfer(0, 64, 0, 1), transfer(0, 128, 0, 2)},
       {home(0, 0, 64), buffer(0, 1, 64), buffer(0, 2, 128)}},
      {"a receiver that sends later gets its buffer first",
       {transfer(0, 256, 3, 1), transfer(0, 256, 1, 3)},
       {home(0, 3, 256), buffer(0, 1, 256), home(0, 1, 256), buffer(0, 3, 256)}},
      {"a second send into one region adds nothing",
       {transfer(0, 4, 0, 2), transfer(0, 8, 1, 2)},
       {home(0, 0, 4), buffer(0, 2, 4), home(0, 1, 8)}},
      {"invalid transfers pass through",
       {transfer(5, 0, 7, 7), transfer(6, 514, 1, 2)},
       {home(5, 7, 0), buffer(5, 7, 0), home(6, 1, 514), buffer(6, 2, 514)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const compiler::Schedule schedule = exchange_schedule(c.transfers);
    EXPECT_EQ(schedule.allocations, c.allocations);
    ASSERT_EQ(schedule.phases.size(), 1u);
    ASSERT_NE(schedule.phases[0].exchange(), nullptr);
    EXPECT_EQ(schedule.phases[0].exchange()->transfers, c.transfers);
    EXPECT_EQ(schedule.tile_count, 16);
  }
}

}  // namespace
}  // namespace zem::selfcheck::checks
