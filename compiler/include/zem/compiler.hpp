// The compiler library: graph model, compile pipeline, planners, schedule lowering and the
// reference model.
#pragma once

#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"
#include "zem/compiler/schedule.hpp"
