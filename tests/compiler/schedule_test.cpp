#include "zem/compiler/schedule.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace zem::compiler {
namespace {

// A two-tile program: one tensor sent from tile 0 to tile 1, then read there.
Schedule small_schedule() {
  Schedule s;
  s.layouts = {Layout{TensorId{0}, {0}, Sharding::Rows, 16},
               Layout{TensorId{1}, {0, 1}, Sharding::Replicated, 16}};
  s.phases = {
      Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}},
      Phase::Compute{OpId{0},
                     {KernelCommand{0,
                                    TensorId{1},
                                    {TensorId{0}, TensorId{0}},
                                    SpecializationKey{"add", {4, 8}, 1, "body", 16}},
                      KernelCommand{1,
                                    TensorId{1},
                                    {TensorId{0}, TensorId{0}},
                                    SpecializationKey{"add", {4, 8}, 1, "tail", 16}}}},
  };
  s.allocations = {
      Allocation{TensorId{0}, 0, 0x58000, 64, 0, 1, AllocationKind::Home{}},
      Allocation{TensorId{0}, 1, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}},
  };
  s.tile_count = 2;
  s.peak_sram = {{0, 0x8040}, {1, 0x40}};
  return s;
}

TEST(CompilerOptions, DefaultsAreTheStandardWindows) {
  const CompilerOptions options = CompilerOptions::default_options();
  EXPECT_EQ(options.tile_count, 64);
  EXPECT_EQ(options.exchange_base, 0x50000u);
  EXPECT_EQ(options.exchange_limit, 0x58000u);
  EXPECT_EQ(options.data_base, 0x58000u);
  EXPECT_EQ(options.data_limit, 0xE0000u);
}

TEST(Schedule, DebugPrintWritesEveryFieldInDeclarationOrder) {
  EXPECT_EQ(fmt::format("{}", small_schedule()),
            "Schedule { layouts: [Layout { tensor: TensorId(0), tiles: [0], sharding: Rows, "
            "alignment: 16 }, Layout { tensor: TensorId(1), tiles: [0, 1], sharding: Replicated, "
            "alignment: 16 }], phases: [Exchange { transfers: [Transfer { source_tile: 0, "
            "destination_tile: 1, tensor: TensorId(0), bytes: 64 }] }, Compute { op: OpId(0), "
            "commands: [KernelCommand { tile: 0, output: TensorId(1), inputs: [TensorId(0), "
            "TensorId(0)], specialization: SpecializationKey { operation: \"add\", shape: [4, 8], "
            "worker_count: 1, role: \"body\", alignment: 16 } }, KernelCommand { tile: 1, output: "
            "TensorId(1), inputs: [TensorId(0), TensorId(0)], specialization: SpecializationKey { "
            "operation: \"add\", shape: [4, 8], worker_count: 1, role: \"tail\", alignment: 16 } "
            "}] }], allocations: [Allocation { tensor: TensorId(0), tile: 0, address: 360448, "
            "size: 64, live_from: 0, live_until: 1, kind: Home }, Allocation { tensor: "
            "TensorId(0), tile: 1, address: 327680, size: 64, live_from: 0, live_until: 1, kind: "
            "ExchangeStaging { phase: 0 } }], tile_count: 2, peak_sram: {0: 32832, 1: 64} }");
}

TEST(Schedule, DebugPrintsOfSingleRecords) {
  EXPECT_EQ(fmt::format("{}", Transfer{0, 4, TensorId{13}, 1024}),
            "Transfer { source_tile: 0, destination_tile: 4, tensor: TensorId(13), bytes: 1024 }");
  EXPECT_EQ(fmt::format("{}", AllocationKind{AllocationKind::ExchangeStaging{7}}),
            "ExchangeStaging { phase: 7 }");
  EXPECT_EQ(fmt::format("{}", Sharding::Heads), "Heads");
  EXPECT_EQ(
      fmt::format("{}", SpecializationKey{"q\"x", {}, 6, "tail", 16}),
      "SpecializationKey { operation: \"q\\\"x\", shape: [], worker_count: 6, role: \"tail\", "
      "alignment: 16 }");
  // GoogleTest prints values through the stream operators, which must agree with the formatter.
  std::ostringstream stream;
  stream << small_schedule();
  EXPECT_EQ(stream.str(), fmt::format("{}", small_schedule()));
}

TEST(Schedule, AnEmptyHandMadeScheduleEqualsItsTwin) {
  Schedule a;
  a.tile_count = 4;
  Schedule b;
  b.tile_count = 4;
  EXPECT_EQ(a, b);
  EXPECT_EQ(fmt::format("{}", a),
            "Schedule { layouts: [], phases: [], allocations: [], tile_count: 4, peak_sram: {} }");
}

TEST(Schedule, EveryFieldTakesPartInEquality) {
  const Schedule base = small_schedule();
  struct Case {
    const char* what;
    void (*change)(Schedule&);
  };
  const Case cases[] = {
      {"allocation order", [](Schedule& s) { std::swap(s.allocations[0], s.allocations[1]); }},
      {"staging phase",
       [](Schedule& s) { s.allocations[1].kind = AllocationKind::ExchangeStaging{1}; }},
      {"home versus staging", [](Schedule& s) { s.allocations[1].kind = AllocationKind::Home{}; }},
      {"layout sharding", [](Schedule& s) { s.layouts[1].sharding = Sharding::Columns; }},
      {"transfer bytes",
       [](Schedule& s) { std::get<Phase::Exchange>(s.phases[0].value).transfers[0].bytes = 65; }},
      {"command role",
       [](Schedule& s) {
         std::get<Phase::Compute>(s.phases[1].value).commands[0].specialization.role = "tail";
       }},
      {"phase variant", [](Schedule& s) { s.phases[0] = Phase::Exchange{}; }},
      {"tile count", [](Schedule& s) { s.tile_count = 3; }},
      {"peak map", [](Schedule& s) { s.peak_sram.erase(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule changed = base;
    EXPECT_EQ(changed, base);
    c.change(changed);
    EXPECT_NE(changed, base);
  }
  EXPECT_EQ(AllocationKind{AllocationKind::Home{}}, AllocationKind{AllocationKind::Home{}});
  EXPECT_NE(AllocationKind{AllocationKind::ExchangeStaging{3}},
            AllocationKind{AllocationKind::ExchangeStaging{4}});
}

}  // namespace
}  // namespace zem::compiler
