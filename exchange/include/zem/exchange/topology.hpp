// Tile topology: the map from logical to physical tiles (one board preset of 1472 tiles), and the
// row builders Topology::point_to_point and Topology::multicast (defined in rows.cpp), which time
// a transfer's sender and receivers against each other by the fabric's timing model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zem/exchange/error.hpp"
#include "zem/exchange/rows.hpp"

namespace zem::exchange {

class Topology {
 public:
  // Returns the board preset: 1472 logical tiles on 23 rows of 64 columns.
  [[nodiscard]] static Topology kavo();

  // Returns the number of logical tiles.
  [[nodiscard]] std::size_t tile_count() const { return logical_to_physical_.size(); }

  // Returns the physical tile of a logical tile; fails with Tile(logical) outside the topology.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  // Returns the sender row and point receiver template of a transfer of `count` words between two
  // logical tiles, timed from cycle 0; fails with Count, DuplicateTile, Tile or
  // Schedule "sender delay", in that order.
  [[nodiscard]] std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                                  std::uint16_t receiver_logical,
                                                                  std::uint32_t count) const;

  // Returns the sender row and one receiver row per receiver of a transfer of `count` words that
  // starts no earlier than `schedule_offset`; fails with Count, Tile, ReceiverSet,
  // Schedule "multicast start cycle" or Schedule "multicast receive cycle", in that order.
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
      std::uint32_t count, std::uint32_t schedule_offset) const;

 private:
  explicit Topology(std::vector<std::uint16_t> logical_to_physical)
      : logical_to_physical_(std::move(logical_to_physical)) {}

  std::vector<std::uint16_t> logical_to_physical_;
};

// Returns the physical tile of a logical tile on the board preset (a permutation of 0 to 1471).
[[nodiscard]] std::uint16_t kavo_logical_to_physical(std::uint16_t logical);

}  // namespace zem::exchange
