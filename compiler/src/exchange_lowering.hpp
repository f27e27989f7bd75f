// Exchange lowering over an allocation index the caller already holds, so that tile-program
// lowering, which resolves its kernel addresses through the same index, builds it only once.
#pragma once

#include <expected>
#include <vector>

#include "zem/compiler/allocation_index.hpp"
#include "zem/compiler/error.hpp"
#include "zem/compiler/lowered.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::exchange {
class Topology;
}

namespace zem::compiler {

// Returns what Schedule::lower_exchanges returns for the schedule, with `index` built over the
// schedule's own allocation list; fails as it does.
std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_indexed(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index);

}  // namespace zem::compiler
