// The exchange encoder: tile topology and fabric timing, instruction words, point-to-point and
// multicast rows, address patching and per-tile exchange programs.
#pragma once

#include "zem/exchange/error.hpp"
#include "zem/exchange/program.hpp"
#include "zem/exchange/rows.hpp"
#include "zem/exchange/topology.hpp"
#include "zem/exchange/words.hpp"
