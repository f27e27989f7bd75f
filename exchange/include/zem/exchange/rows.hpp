// The results of the row builders: the sender row and receiver rows of one point-to-point or
// multicast transfer. The builders are Topology::point_to_point and Topology::multicast, declared
// with Topology in topology.hpp and defined in rows.cpp. Lowering patches their rows (program.hpp)
// and composes them into tile exchange programs.
#pragma once

#include <vector>

#include "zem/exchange/words.hpp"

namespace zem::exchange {

// A point-to-point transfer: the sender row and a point receiver template, whose word 0 is the
// patch index and whose words 1 to 8 are the receiver row still lacking the sender's physical
// tile (finalize_point_receiver completes it).
struct Plan {
  ExchangeRow sender{};
  ExchangeRow receiver{};
};

// A multicast transfer: the sender row and one finished receiver row per receiver, in the order
// of the receiver list given.
struct MulticastPlan {
  ExchangeRow sender{};
  std::vector<ExchangeRow> receivers;
};

}  // namespace zem::exchange
