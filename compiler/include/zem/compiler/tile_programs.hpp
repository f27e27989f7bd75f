// Tile-program lowering, the last stage of the compiler: lower_tile_programs (also reached as
// Schedule::lower_tile_programs) turns a whole schedule into one step program per tile, with each
// tile's exchange program or the inactive row in exchange phases and resolved SRAM addresses in
// compute phases. It lowers the schedule's exchanges itself.
#pragma once

#include <expected>
#include <vector>

#include "zem/compiler/error.hpp"
#include "zem/compiler/lowered.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::compiler {

// Returns one step program per tile of the schedule, in tile order; fails as lower_exchanges does,
// or with "missing home allocation for tensor {} on tile {}" for the first command (in tile order)
// whose output or input has no home share. Schedule::lower_tile_programs forwards here.
[[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const exchange::Topology& topology);

}  // namespace zem::compiler
