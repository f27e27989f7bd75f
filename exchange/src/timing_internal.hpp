// The fabric's timing model between two physical tiles: the route displacement, the send direction
// that follows from it, and the time to mux. Only the row builders time their rows with it; it
// reads bits 0 to 10 of each tile number and keeps no state.
#pragma once

#include <cstdint>

namespace zem::exchange {

// Returns the signed route displacement from one physical tile to another (never 0).
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// Returns the direction field of a send word between two physical tiles: 1 or 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// Returns the signed cycle offset from the start of a send to the start of its reception.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace zem::exchange
