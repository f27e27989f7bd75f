// The schedule fixture that the lowering checks share: a list of transfers becomes a 16-tile
// schedule with one exchange phase holding them, a home share per tensor and source tile and a
// receive buffer of that phase per tensor and destination tile.
#pragma once

#include <vector>

#include "zem/compiler/schedule.hpp"

namespace zem::selfcheck::checks {

// Returns a one-phase schedule of the transfers (kept as given) with a Home at 0x62000 per tensor
// and source tile and an ExchangeStaging of phase 0 at 0x52000 per tensor and destination tile,
// each sized by the first transfer naming it and live from 0 to 1; validates nothing.
compiler::Schedule exchange_schedule(std::vector<compiler::Transfer> transfers);

// The number of words of a tile program equal to `word`.
std::size_t count_words(const std::vector<std::uint32_t>& row, std::uint32_t word);

}  // namespace zem::selfcheck::checks
