#include "zem/compiler/error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace zem::compiler {
namespace {

TEST(CompileError, DebugPrintNamesTheVariantAndEscapesText) {
  struct Case {
    CompileError error;
    std::string print;
  };
  const std::vector<Case> cases{
      {CompileError::graph("graph has no outputs"), R"(Graph("graph has no outputs"))"},
      {CompileError::memory("say \"hi\""), R"(Memory("say \"hi\""))"},
      {CompileError::graph("a\\b"), R"(Graph("a\\b"))"},
      {CompileError::memory(std::string("l\nr\rt\tz\0", 8)), R"(Memory("l\nr\rt\tz\0"))"},
      {CompileError::graph(""), R"(Graph(""))"},
      {ExchangeError{ExchangeError::Tile{1500}}, "Exchange(Tile(1500))"},
      {ExchangeError{ExchangeError::Schedule{"sender delay"}},
       R"(Exchange(Schedule("sender delay")))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.print);
    EXPECT_EQ(fmt::format("{}", c.error), c.print);
    EXPECT_EQ(::testing::PrintToString(c.error), c.print);
  }
}

TEST(CompileError, ConversionWrapsTheExchangeErrorUnchanged) {
  const CompileError error = ExchangeError{ExchangeError::DuplicateTile{}};
  ASSERT_TRUE(error.is<CompileError::Exchange>());
  EXPECT_EQ(std::get<CompileError::Exchange>(error.value).error,
            ExchangeError{ExchangeError::DuplicateTile{}});
  EXPECT_EQ(fmt::format("{}", error), "Exchange(DuplicateTile)");
  EXPECT_EQ(error.message(), "");

  // The way lowering passes an encoder error on: straight into a compiler result.
  const std::expected<int, CompileError> result =
      std::unexpected(ExchangeError{ExchangeError::Count{0}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError(ExchangeError{ExchangeError::Count{0}}));
}

TEST(CompileError, NamedConstructorsPickTheVariant) {
  const CompileError graph = CompileError::graph("x");
  const CompileError memory = CompileError::memory("x");
  EXPECT_TRUE(graph.is<CompileError::Graph>());
  EXPECT_TRUE(memory.is<CompileError::Memory>());
  EXPECT_EQ(graph.message(), "x");
  EXPECT_EQ(memory.message(), "x");
  EXPECT_NE(graph, memory);
}

}  // namespace
}  // namespace zem::compiler
