// The checks that drive exchange lowering with families of exchange phases: two draw 64 seeded
// random cases each, one lowers a ring and an all-to-all. Their case builders are public so that
// the unit tests can pin the exact cases that the generator's sequence yields.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rng.hpp"
#include "zem/compiler/schedule.hpp"

namespace zem::selfcheck::checks {

// The word counts of the fan-out transfers, covering one word, the row-size steps around 16 and
// 64, and a long send.
inline constexpr std::array<std::uint32_t, 10> kFanoutWordCounts = {1,  2,  15, 16,  17,
                                                                    63, 64, 65, 127, 256};

// Returns the next case of the determinism check: 12 single transfers over tiles 0 to 15, one per
// tensor, drawing source, destination and size in that order.
std::vector<compiler::Transfer> varied_transfer_graph(Rng& rng);

// Returns the next case of the static-invariants check: 24 fan-outs over tiles 0 to 95 of 1 to 4
// destinations each, one transfer per destination in drawing order.
std::vector<compiler::Transfer> random_fanout_transfers(Rng& rng);

void scheduler_is_deterministic_for_varied_transfer_graphs();
void lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch();
void randomized_exchange_encoding_preserves_static_invariants();

}  // namespace zem::selfcheck::checks
