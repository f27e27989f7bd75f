// The SRAM planner's first fit walks a tile's regions in address order once per placement; these
// tests hold it to the literal search, which rescans the tile's placement-ordered list from its
// start after every jump, on many random request sequences and on whole plans.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/literal_sram.hpp"
#include "support/split_mix.hpp"
#include "tile_address_order.hpp"
#include "zem/compiler/compile.hpp"
#include "zem/compiler/sram.hpp"

namespace zem::compiler {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

using test_support::aligned;
using test_support::literal_allocate_region;
using test_support::literal_plan_memory;
using test_support::SplitMix;

// One random request sequence: a few tiles, crowded windows, lifetimes that often meet, every
// kind of alignment, and windows near the top of the 32-bit space so that overflow is reached.
struct RequestCase {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
  std::uint16_t tile = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
};

RequestCase random_request(SplitMix& rng, std::uint32_t window_base, std::uint32_t window_limit) {
  static const std::vector<std::uint32_t> alignments = {0, 1, 2, 3, 4, 16, 24, 32, 64, 4096};
  static const std::vector<std::uint32_t> sizes = {0, 1, 4, 15, 16, 17, 64, 100, 256, 1000, 4096};
  RequestCase request;
  request.base = window_base + static_cast<std::uint32_t>(rng.below(3) == 0 ? rng.below(40) : 0);
  request.limit = window_limit;
  request.size = rng.below(4) == 0 ? static_cast<std::uint32_t>(rng.below(3000)) : rng.pick(sizes);
  request.alignment = rng.pick(alignments);
  request.tile = static_cast<std::uint16_t>(rng.below(3));
  request.live_from = rng.below(12);
  request.live_until = request.live_from + rng.below(8);
  return request;
}

TEST(SramScaling, AllocateRegionMatchesTheLiteralSearchOnRandomSequences) {
  SplitMix rng(0x5eed5eedull);
  struct Window {
    std::uint32_t base, limit;
  };
  const std::vector<Window> windows = {
      {0x58000, 0x60000}, {0x58000, 0x59000}, {0, 0x4000}, {kU32Max - 0x3000, kU32Max}};
  for (int sequence = 0; sequence < 400; ++sequence) {
    SCOPED_TRACE(::testing::Message() << "sequence " << sequence);
    const Window window = rng.pick(windows);
    std::vector<Allocation> fast_list;
    std::vector<Allocation> literal_list;
    TileAllocations fast_tiles;
    TileAllocations literal_tiles;
    const std::size_t requests = 1 + rng.below(60);
    for (std::size_t r = 0; r < requests; ++r) {
      const RequestCase q = random_request(rng, window.base, window.limit);
      const auto fast =
          allocate_region(fast_list, fast_tiles, TensorId{r}, q.tile, q.size, q.live_from,
                          q.live_until, q.alignment, AllocationKind::Home{}, q.base, q.limit, "t");
      const auto literal = literal_allocate_region(literal_list, literal_tiles, TensorId{r}, q.tile,
                                                   q.size, q.live_from, q.live_until, q.alignment,
                                                   AllocationKind::Home{}, q.base, q.limit, "t");
      ASSERT_EQ(fast.has_value(), literal.has_value()) << "request " << r;
      if (!fast) {
        ASSERT_EQ(fast.error(), literal.error()) << "request " << r;
      }
    }
    ASSERT_EQ(fast_list, literal_list);
    ASSERT_EQ(fast_tiles, literal_tiles);
  }
}

// A tile's regions in address order answer exactly what the literal search answers, whatever
// order the regions were placed in, including regions that overlap one another.
TEST(SramScaling, LowestFreeMatchesTheLiteralSearchOverArbitraryRegions) {
  SplitMix rng(0xadd7e55ull);
  for (int trial = 0; trial < 2000; ++trial) {
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    const bool near_top = rng.below(4) == 0;
    const std::uint32_t base = near_top ? kU32Max - 0x2000 : 0x1000;
    std::vector<Allocation> placed;
    const std::size_t count = rng.below(40);
    for (std::size_t i = 0; i < count; ++i) {
      const auto address =
          static_cast<std::uint32_t>(base - 0x100 + rng.below(near_top ? 0x20ff : 0x3000));
      const auto size =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(rng.below(0x400), kU32Max - address));
      const std::size_t from = rng.below(10);
      placed.push_back(Allocation{TensorId{i}, 0, address, size, from, from + rng.below(6),
                                  AllocationKind::Home{}});
    }
    const RequestCase q = random_request(rng, base, kU32Max);
    const std::optional<std::uint32_t> first = aligned(q.base, q.alignment);
    ASSERT_TRUE(first.has_value());

    TileAllocations by_tile{{0, placed}};
    std::vector<Allocation> list;
    const auto literal =
        literal_allocate_region(list, by_tile, TensorId{99}, 0, q.size, q.live_from, q.live_until,
                                q.alignment, AllocationKind::Home{}, q.base, kU32Max, "t");
    const std::optional<std::uint32_t> fast = TileAddressOrder(placed).lowest_free(
        *first, q.size, q.live_from, q.live_until, q.alignment);
    ASSERT_EQ(fast.has_value(), literal.has_value());
    if (fast) {
      EXPECT_EQ(*fast, list.back().address);
    }
  }
}

// `layers` encoder layers, each reading the previous one's output, so that the weights of every
// layer share the tiles with the intermediates of all the others.
Graph encoder_stack(std::size_t layers, std::size_t s, std::size_t h, std::size_t f) {
  Graph graph;
  TensorId x = graph.input("input", {s, h});
  for (std::size_t layer = 0; layer < layers; ++layer) {
    const auto name = [&](const char* base) {
      return "layer" + std::to_string(layer) + "." + base;
    };
    const TensorId wq = graph.weight(name("wq"), {h, h});
    const TensorId wk = graph.weight(name("wk"), {h, h});
    const TensorId w1 = graph.weight(name("w1"), {h, f});
    const TensorId w2 = graph.weight(name("w2"), {f, h});
    const TensorId norm = *graph.layer_norm(name("norm"), x, 1e-5F);
    const TensorId q = *graph.matmul(name("q"), norm, wq);
    const TensorId k = *graph.matmul(name("k"), norm, wk);
    const TensorId scores =
        *graph.matmul(name("scores"), q, *graph.transpose(name("kt"), k, {1, 0}));
    const TensorId context =
        *graph.matmul(name("context"), *graph.softmax(name("soft"), scores, 1), q);
    const TensorId residual = *graph.add(name("residual"), x, context);
    const TensorId up = *graph.gelu(name("gelu"), *graph.matmul(name("up"), residual, w1));
    x = *graph.add(name("out"), residual, *graph.matmul(name("down"), up, w2));
  }
  EXPECT_TRUE(graph.mark_output(x).has_value());
  return graph;
}

// Whole plans: the planner's allocation list, or its first error, equals the literal planner's.
TEST(SramScaling, PlanMemoryMatchesTheLiteralPlanner) {
  struct Case {
    const char* name;
    std::size_t layers, sequence, hidden, feed_forward;
    std::uint16_t tiles;
    std::uint32_t exchange_limit, data_limit;
  };
  const Case cases[] = {
      {"one layer", 1, 32, 64, 256, 64, 0x58000, 0xE0000},
      {"three layers on the board", 3, 128, 768, 3072, 1472, 0x58000, 0xE0000},
      {"six layers on few tiles", 6, 64, 128, 512, 24, 0x58000, 0xE0000},
      {"data window too small", 6, 64, 128, 512, 24, 0x58000, 0x68000},
      {"exchange window too small", 2, 64, 128, 512, 64, 0x50200, 0xE0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph graph = encoder_stack(c.layers, c.sequence, c.hidden, c.feed_forward);
    CompilerOptions options;
    options.tile_count = c.tiles;
    // The phases come from a compile with room to spare; the windows under test are then
    // planned directly.
    options.data_limit = 0xFFFFFFFF;
    auto schedule = compile(graph, options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    options.exchange_limit = c.exchange_limit;
    options.data_limit = c.data_limit;
    const auto fast = plan_memory(graph, schedule->layouts, schedule->phases, options);
    const auto literal = literal_plan_memory(graph, schedule->layouts, schedule->phases, options);
    ASSERT_EQ(fast.has_value(), literal.has_value());
    if (fast) {
      EXPECT_EQ(*fast, *literal);
    } else {
      EXPECT_EQ(fast.error(), literal.error());
    }
  }
}

}  // namespace
}  // namespace zem::compiler
