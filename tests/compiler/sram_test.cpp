#include "zem/compiler/sram.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zem/compiler/compile.hpp"
#include "zem/compiler/encoder.hpp"

namespace zem::compiler {
namespace {

using Shape = std::vector<std::size_t>;
using ::testing::ElementsAre;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Every pair of regions of one tile that are live in a common phase must be byte-disjoint.
void expect_live_regions_disjoint(const std::vector<Allocation>& allocations) {
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    for (std::size_t j = i + 1; j < allocations.size(); ++j) {
      const Allocation& a = allocations[i];
      const Allocation& b = allocations[j];
      if (a.tile != b.tile ||
          !lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) {
        continue;
      }
      EXPECT_TRUE(std::uint64_t{a.address} + a.size <= b.address ||
                  std::uint64_t{b.address} + b.size <= a.address)
          << a << "\n"
          << b;
    }
  }
}

TEST(LifetimesOverlap, BothEndsCount) {
  struct Case {
    std::size_t a_start, a_end, b_start, b_end;
    bool overlap;
  };
  const Case cases[] = {
      {0, 3, 3, 8, true},  {3, 8, 0, 3, true}, {0, 2, 3, 8, false},
      {3, 8, 0, 2, false}, {5, 5, 5, 5, true}, {0, 10, 4, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.a_start << ".." << c.a_end << " vs " << c.b_start << ".." << c.b_end);
    EXPECT_EQ(lifetimes_overlap(c.a_start, c.a_end, c.b_start, c.b_end), c.overlap);
  }
}

TEST(AlignU32, RoundsUpToTheAlignment) {
  struct Case {
    std::uint32_t value, alignment, rounded;
  };
  const Case cases[] = {
      {0, 16, 0}, {1, 16, 16}, {16, 16, 16}, {514, 16, 528},
      {7, 1, 7},  {7, 0, 7},   {10, 3, 12},  {kU32Max - 15, 16, kU32Max - 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " to " << c.alignment);
    EXPECT_EQ(align_u32(c.value, c.alignment), c.rounded);
    EXPECT_EQ(checked_align_u32(c.value, c.alignment), c.rounded);
  }
  EXPECT_EQ(checked_align_u32(kU32Max - 14, 16), std::nullopt);
  EXPECT_EQ(checked_align_u32(kU32Max, 2), std::nullopt);
}

TEST(LocalBytes, SplitsTheByteSizeEvenlyRoundingUp) {
  struct Case {
    Shape shape;
    std::size_t tiles;
    std::size_t bytes;
  };
  const Case cases[] = {
      {{256}, 1, 1024},
      {{1, 257}, 2, 514},
      {{32, 64}, 8, 1024},
      {{3}, 5, 3},  // 12 bytes over 5 tiles
      {{3}, 0, 12},
      {{std::size_t{1} << 62}, 1, std::numeric_limits<std::size_t>::max()},
      {{std::size_t{1} << 40, std::size_t{1} << 40}, 64, std::numeric_limits<std::size_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << fmt::format("{} over {}", c.shape, c.tiles));
    Layout layout{TensorId{0}, {}, Sharding::Replicated, 16};
    for (std::size_t t = 0; t < c.tiles; ++t) layout.tiles.push_back(static_cast<std::uint16_t>(t));
    const Tensor tensor{TensorId{0}, "t", DType::F32, c.shape, TensorKind::Input, std::nullopt};
    EXPECT_EQ(local_bytes(tensor, layout), c.bytes);
  }
}

// One tile's first-fit search, driven directly.
class AllocateRegion : public ::testing::Test {
 protected:
  std::expected<void, CompileError> place(std::uint16_t tile, std::uint32_t size, std::size_t from,
                                          std::size_t until, std::uint32_t base = 0x1000,
                                          std::uint32_t limit = 0x2000,
                                          std::uint32_t alignment = 16) {
    return allocate_region(allocations, by_tile, TensorId{allocations.size()}, tile, size, from,
                           until, alignment, AllocationKind::Home{}, base, limit, "label");
  }
  std::uint32_t last_address() const { return allocations.back().address; }

  std::vector<Allocation> allocations;
  TileAllocations by_tile;
};

TEST_F(AllocateRegion, ReusesBytesOnlyAcrossDisjointLifetimes) {
  ASSERT_TRUE(place(0, 0x100, 0, 2).has_value());
  EXPECT_EQ(last_address(), 0x1000u);
  ASSERT_TRUE(place(0, 0x100, 2, 4).has_value());  // touches phase 2: live together
  EXPECT_EQ(last_address(), 0x1100u);
  ASSERT_TRUE(place(0, 0x100, 3, 5).has_value());  // the first is dead by phase 3
  EXPECT_EQ(last_address(), 0x1000u);
  ASSERT_TRUE(place(1, 0x100, 0, 9).has_value());  // other tiles never conflict
  EXPECT_EQ(last_address(), 0x1000u);
  ASSERT_TRUE(place(0, 0x10, 0, 9).has_value());
  EXPECT_EQ(last_address(), 0x1200u);

  EXPECT_EQ(by_tile.at(0).size(), 4u);
  EXPECT_EQ(by_tile.at(1).size(), 1u);
  EXPECT_EQ(allocations[3],
            (Allocation{TensorId{3}, 1, 0x1000, 0x100, 0, 9, AllocationKind::Home{}}));
  expect_live_regions_disjoint(allocations);
}

TEST_F(AllocateRegion, RescansFromTheStartAfterEveryJump) {
  // The region above comes first in placement order: a search that did not rescan after jumping
  // past the lower one would land on it.
  ASSERT_TRUE(place(0, 0x100, 0, 0, 0x1100).has_value());
  ASSERT_TRUE(place(0, 0x100, 0, 0, 0x1000).has_value());
  ASSERT_TRUE(place(0, 0x80, 0, 0).has_value());
  EXPECT_EQ(last_address(), 0x1200u);
}

TEST_F(AllocateRegion, JumpsRoundUpToTheAlignment) {
  ASSERT_TRUE(place(0, 0x13, 0, 1).has_value());
  ASSERT_TRUE(place(0, 0x10, 0, 1, 0x1000, 0x2000, 64).has_value());
  EXPECT_EQ(last_address(), 0x1040u);
}

TEST_F(AllocateRegion, AnUnalignedBaseIsRoundedUpFirst) {
  ASSERT_TRUE(place(0, 0x20, 0, 1, 0x1004).has_value());
  EXPECT_EQ(last_address(), 0x1010u);
  ASSERT_TRUE(place(0, 0x20, 0, 1, 0x1004).has_value());
  EXPECT_EQ(last_address(), 0x1030u);
}

TEST_F(AllocateRegion, ARegionMayEndExactlyAtTheLimit) {
  ASSERT_TRUE(place(0, 0x800, 0, 1).has_value());
  ASSERT_TRUE(place(0, 0x800, 0, 1).has_value());
  EXPECT_EQ(last_address(), 0x1800u);

  const auto beyond = place(0, 1, 0, 1);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), CompileError::memory("tile 0 exceeds data limit allocating label"));
  EXPECT_EQ(allocations.size(), 2u);
  EXPECT_EQ(by_tile.at(0).size(), 2u);
}

TEST_F(AllocateRegion, LeavingTheU32RangeIsAnAddressOverflow) {
  struct Case {
    const char* what;
    std::uint32_t base;
    std::uint32_t size;
  };
  const Case cases[] = {
      {"end past 2^32", 0xFFFFFF00, 0x200},
      {"base rounds past 2^32", kU32Max - 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = place(0, c.size, 0, 1, c.base, kU32Max);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::memory("address overflow"));
  }
  // A jump past the last region near the top overflows too.
  ASSERT_TRUE(place(2, 0xF8, 0, 1, 0xFFFFFF00, kU32Max, 8).has_value());
  const auto next = place(2, 0x8, 0, 1, 0xFFFFFF00, kU32Max, 8);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), CompileError::memory("address overflow"));
}

// The default encoder layer's plan.
class EncoderPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(built.has_value());
    graph = std::move(*built);
    auto compiled = compile(graph, CompilerOptions{});
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    schedule = std::move(*compiled);
  }
  Graph graph;
  Schedule schedule;
};

TEST_F(EncoderPlan, Tile0HomesReuseBytesOfDeadTensors) {
  struct Home {
    const char* name;
    std::size_t from, until;
    std::uint32_t address;
  };
  const Home homes[] = {
      {"input", 0, 10, 0x58000},
      {"wq", 0, 1, 0x58400},
      {"wk", 0, 2, 0x58800},
      {"wv", 0, 3, 0x58C00},
      {"wo", 0, 9, 0x59000},
      {"w1", 0, 13, 0x59400},
      {"w2", 0, 15, 0x59800},
      {"norm1", 0, 3, 0x59C00},
      {"q", 1, 5, 0x5A000},
      {"k", 2, 4, 0x58400},
      {"v", 3, 8, 0x58800},
      {"k_transpose", 4, 5, 0x58C00},
      {"attention_scores", 5, 6, 0x58400},
      {"attention_softmax", 6, 8, 0x58C00},
      {"attention_context", 8, 9, 0x58400},
      {"attention_projection", 9, 10, 0x58800},
      {"attention_residual", 10, 16, 0x58400},
      {"norm2", 11, 13, 0x58000},
      {"ffn_up", 13, 14, 0x58800},
      {"ffn_gelu", 14, 15, 0x58000},
      {"ffn_down", 15, 16, 0x58800},
      {"ffn_residual", 16, 17, 0x58000},
  };
  std::vector<Allocation> tile0;
  for (const Allocation& a : schedule.allocations) {
    if (a.tile == 0) tile0.push_back(a);
  }
  ASSERT_EQ(tile0.size(), std::size(homes));
  for (std::size_t t = 0; t < tile0.size(); ++t) {
    SCOPED_TRACE(homes[t].name);
    EXPECT_EQ(graph.tensors[t].name, homes[t].name);
    EXPECT_EQ(tile0[t], (Allocation{TensorId{t}, 0, homes[t].address, 1024, homes[t].from,
                                    homes[t].until, AllocationKind::Home{}}));
  }
  expect_live_regions_disjoint(schedule.allocations);
}

TEST_F(EncoderPlan, ErrorsNameTheFirstRegionThatDoesNotFit) {
  struct Case {
    const char* what;
    CompilerOptions options;
    const char* error;
  };
  CompilerOptions homes_fit_exactly;
  homes_fit_exactly.data_limit = 0x5A400;  // where q ends on tiles 0-7
  CompilerOptions one_byte_short = homes_fit_exactly;
  one_byte_short.data_limit -= 1;
  CompilerOptions small_exchange;
  small_exchange.exchange_base = 0x57C01;  // rounded to 0x57C10, 1008 bytes short of 1024
  const Case cases[] = {
      {"homes end exactly at data_limit", homes_fit_exactly, nullptr},
      {"one byte short", one_byte_short, "tile 0 exceeds data limit allocating q"},
      {"receive window too small", small_exchange,
       "tile 4 exceeds data limit allocating tensor 13 exchange staging"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = compile(graph, c.options);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CompileError::memory(c.error));
    }
  }
}

Graph chain_graph(const std::function<void(Graph&, TensorId)>& build) {
  Graph graph;
  build(graph, graph.input("x", {1, 64}));
  return graph;
}

std::vector<Layout> one_tile_layouts(const Graph& graph) {
  std::vector<Layout> layouts;
  for (const Tensor& tensor : graph.tensors) {
    layouts.push_back(Layout{tensor.id, {0}, Sharding::Rows, 16});
  }
  return layouts;
}

std::vector<Phase> compute_phases(const Graph& graph) {
  std::vector<Phase> phases;
  for (const Op& op : graph.ops) phases.emplace_back(Phase::Compute{op.id, {}});
  return phases;
}

TEST(PlanMemory, AnUnreadTensorStaysLiveInThePhaseThatWritesIt) {
  TensorId a, b, y;
  const Graph graph = chain_graph([&](Graph& g, TensorId x) {
    a = *g.gelu("a", x);                   // phase 0
    b = *g.gelu("b", a);                   // phase 1, read in phase 3
    y = *g.gelu("unread", a);              // phase 2, never read, no output
    const TensorId z = *g.add("z", b, a);  // phase 3
    ASSERT_TRUE(g.mark_output(z).has_value());
  });
  const auto plan =
      plan_memory(graph, one_tile_layouts(graph), compute_phases(graph), CompilerOptions{});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const Allocation& unread = (*plan)[y.value];
  EXPECT_EQ(unread.live_from, 2u);
  EXPECT_EQ(unread.live_until, 2u);
  EXPECT_NE(unread.address, (*plan)[b.value].address);
  expect_live_regions_disjoint(*plan);
}

TEST(PlanMemory, TwoInputsSentToOneTileGetConsecutiveBuffers) {
  Graph graph;
  const TensorId left = graph.input("left", {13, 1});              // 52 bytes, one tile
  const TensorId right = graph.input("right", {1, 32});            // 128 bytes, one tile
  const TensorId product = *graph.matmul("product", left, right);  // 1664 bytes, two tiles
  ASSERT_TRUE(graph.mark_output(product).has_value());
  const auto schedule = compile(graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();

  const std::vector<Allocation> staging(schedule->allocations.end() - 2,
                                        schedule->allocations.end());
  EXPECT_THAT(
      staging,
      ElementsAre(Allocation{left, 1, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}},
                  Allocation{right, 1, 0x50040, 128, 0, 1, AllocationKind::ExchangeStaging{0}}));
}

TEST(PlanMemory, RepeatedTransfersOfOneRegionShareOneBuffer) {
  Graph graph;
  const TensorId x = graph.input("x", {1, 64});
  const TensorId y = *graph.gelu("y", x);
  ASSERT_TRUE(graph.mark_output(y).has_value());
  const Transfer send{0, 1, x, 256};
  const std::vector<Phase> phases = {Phase::Exchange{{send, send}}, Phase::Compute{OpId{0}, {}}};
  const auto plan = plan_memory(graph, one_tile_layouts(graph), phases, CompilerOptions{});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ(plan->back(),
            (Allocation{x, 1, 0x50000, 256, 0, 1, AllocationKind::ExchangeStaging{0}}));
}

TEST(PlanMemory, IndicesOutsideTheGraphAreErrors) {
  Graph graph;
  const TensorId x = graph.input("x", {1, 64});
  const TensorId y = *graph.gelu("y", x);
  ASSERT_TRUE(graph.mark_output(y).has_value());
  const std::vector<Layout> layouts = one_tile_layouts(graph);
  const std::vector<Phase> compute = {Phase::Compute{OpId{0}, {}}};

  struct Case {
    const char* what;
    std::vector<Layout> layouts;
    std::vector<Phase> phases;
    std::vector<TensorId> outputs;
    const char* error;
  };
  const Case cases[] = {
      {"missing layout", {layouts[0]}, compute, {y}, "layout count does not match tensor count"},
      {"unknown op", layouts, {Phase::Compute{OpId{1}, {}}}, {y}, "unknown op 1"},
      {"unknown transferred tensor",
       layouts,
       {Phase::Exchange{{Transfer{0, 1, TensorId{7}, 4}}}},
       {y},
       "unknown tensor 7"},
      {"unknown output", layouts, compute, {TensorId{9}}, "unknown tensor 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = graph;
    g.outputs = c.outputs;
    const auto plan = plan_memory(g, c.layouts, c.phases, CompilerOptions{});
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), CompileError::graph(c.error));
  }
}

}  // namespace
}  // namespace zem::compiler
