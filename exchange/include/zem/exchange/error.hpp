// ExchangeError: the one error value of the exchange encoder. Every fallible operation of
// zem::exchange returns its result or one of these; the compiler wraps it unchanged.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string_view>
#include <variant>

namespace zem::exchange {

struct ExchangeError {
  // A logical tile outside the topology.
  struct Tile {
    std::uint16_t tile;
    bool operator==(const Tile&) const = default;
  };
  // Sender and receiver are the same logical tile.
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  // A word count outside 1 to MAX_TRANSFER_WORDS.
  struct Count {
    std::uint32_t count;
    bool operator==(const Count&) const = default;
  };
  // An empty receiver list, a receiver named twice or equal to the sender, or outside the topology.
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  // A timing or framing rule broken; the static text says which.
  struct Schedule {
    std::string_view text;
    bool operator==(const Schedule&) const = default;
  };
  // A byte address that cannot be patched into a row.
  struct Address {
    std::uint32_t address;
    bool operator==(const Address&) const = default;
  };
  // Part of the type, returned by no operation.
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };

  using Variant =
      std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;

  template <typename T>
  requires std::is_constructible_v<Variant, T> ExchangeError(T alternative)
      : value(alternative) {}  // NOLINT: implicit by design

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  bool operator==(const ExchangeError&) const = default;

  Variant value;
};

std::ostream& operator<<(std::ostream& os, const ExchangeError& error);

}  // namespace zem::exchange

template <>
struct fmt::formatter<zem::exchange::ExchangeError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const zem::exchange::ExchangeError& error,
                                       fmt::format_context& ctx) const;
};
