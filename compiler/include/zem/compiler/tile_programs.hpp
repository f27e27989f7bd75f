// Tile-program lowering, the last stage of the compiler: Schedule::lower_tile_programs (declared
// on Schedule) turns a whole schedule into one step program per tile, with each tile's exchange
// program or the inactive row in exchange phases and resolved SRAM addresses in compute phases.
// Include this header to call it: it brings the complete lowered records with it.
#pragma once

#include "zem/compiler/lowered.hpp"
#include "zem/compiler/schedule.hpp"
