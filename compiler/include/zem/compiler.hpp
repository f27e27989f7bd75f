// The compiler library: graph model, compile pipeline, planners, schedule lowering and the
// reference model.
#pragma once

#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"
#include "zem/compiler/encoder.hpp"
#include "zem/compiler/schedule.hpp"
#include "zem/compiler/compile.hpp"
#include "zem/compiler/sram.hpp"
#include "zem/compiler/allocator.hpp"
#include "zem/compiler/blocked_gemm.hpp"
#include "zem/compiler/lowered.hpp"
#include "zem/compiler/allocation_index.hpp"
#include "zem/compiler/lowering.hpp"
#include "zem/compiler/tile_programs.hpp"
#include "zem/compiler/reference.hpp"
