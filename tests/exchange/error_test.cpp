#include "zem/exchange/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zem::exchange {
namespace {

TEST(ExchangeError, DebugPrintOfEveryVariant) {
  struct Case {
    ExchangeError error;
    std::string print;
  };
  const std::vector<Case> cases{
      {ExchangeError::Tile{1500}, "Tile(1500)"},
      {ExchangeError::Tile{65535}, "Tile(65535)"},
      {ExchangeError::DuplicateTile{}, "DuplicateTile"},
      {ExchangeError::Count{4149}, "Count(4149)"},
      {ExchangeError::Count{0}, "Count(0)"},
      {ExchangeError::ReceiverSet{}, "ReceiverSet"},
      {ExchangeError::Schedule{"sender delay"}, R"(Schedule("sender delay"))"},
      {ExchangeError::Schedule{"PIC delay advance overflow"},
       R"(Schedule("PIC delay advance overflow"))"},
      {ExchangeError::Address{0x62002}, "Address(401410)"},
      {ExchangeError::Address{0xFFFFFFFF}, "Address(4294967295)"},
      {ExchangeError::HostPacket{}, "HostPacket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.print);
    EXPECT_EQ(fmt::format("{}", c.error), c.print);
    EXPECT_EQ(::testing::PrintToString(c.error), c.print);
  }
}

TEST(ExchangeError, VariantsAreDistinguishedByKindAndPayload) {
  const ExchangeError tile = ExchangeError::Tile{3};
  EXPECT_TRUE(tile.is<ExchangeError::Tile>());
  EXPECT_FALSE(tile.is<ExchangeError::Address>());
  EXPECT_NE(tile, ExchangeError{ExchangeError::Tile{4}});
  EXPECT_NE(ExchangeError{ExchangeError::Count{3}}, ExchangeError{ExchangeError::Address{3}});
  EXPECT_EQ(ExchangeError{ExchangeError::Schedule{"sender delay"}},
            ExchangeError{ExchangeError::Schedule{"sender delay"}});
}

}  // namespace
}  // namespace zem::exchange
