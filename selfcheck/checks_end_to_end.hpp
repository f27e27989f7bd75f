// The end-to-end check of the compiler's road: the default encoder graph compiled twice, then its
// exchanges and its per-tile programs lowered on the board preset.
#pragma once

namespace zem::selfcheck::checks {

void encoder_graph_compiles_deterministically();

}  // namespace zem::selfcheck::checks
