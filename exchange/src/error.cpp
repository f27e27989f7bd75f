#include "zem/exchange/error.hpp"

#include "zem/exchange/debug.hpp"

namespace zem::exchange {

std::ostream& operator<<(std::ostream& os, const ExchangeError& error) {
  return os << fmt::format("{}", error);
}

}  // namespace zem::exchange

fmt::format_context::iterator fmt::formatter<zem::exchange::ExchangeError>::format(
    const zem::exchange::ExchangeError& error, fmt::format_context& ctx) const {
  using E = zem::exchange::ExchangeError;
  struct Printer {
    fmt::format_context& ctx;
    auto operator()(const E::Tile& e) { return fmt::format_to(ctx.out(), "Tile({})", e.tile); }
    auto operator()(const E::DuplicateTile&) { return fmt::format_to(ctx.out(), "DuplicateTile"); }
    auto operator()(const E::Count& e) { return fmt::format_to(ctx.out(), "Count({})", e.count); }
    auto operator()(const E::ReceiverSet&) { return fmt::format_to(ctx.out(), "ReceiverSet"); }
    auto operator()(const E::Schedule& e) {
      return fmt::format_to(ctx.out(), "Schedule({})", zem::debug::quoted(e.text));
    }
    auto operator()(const E::Address& e) {
      return fmt::format_to(ctx.out(), "Address({})", e.address);
    }
    auto operator()(const E::HostPacket&) { return fmt::format_to(ctx.out(), "HostPacket"); }
  };
  return std::visit(Printer{ctx}, error.value);
}
