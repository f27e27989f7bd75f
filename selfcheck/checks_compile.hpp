// The check that compiles the default encoder graph and holds its SRAM plan to the planner's
// promise: no two regions of one tile that are live in a common phase share a byte.
#pragma once

namespace zem::selfcheck::checks {

void live_allocations_do_not_overlap();

}  // namespace zem::selfcheck::checks
