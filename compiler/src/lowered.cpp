#include "zem/compiler/lowered.hpp"

#include "compiler_internal.hpp"

namespace zem::compiler {

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  if (auto found = tile_rows.find(tile); found != tile_rows.end()) {
    return found->second;
  }
  return std::vector<std::uint32_t>(INACTIVE_ROW.begin(), INACTIVE_ROW.end());
}

std::ostream& operator<<(std::ostream& os, ExchangeAddressing value) {
  return os << fmt::format("{}", value);
}

ZEM_STREAM_VIA_FMT(LoweredExchangeGroup)
ZEM_STREAM_VIA_FMT(ExchangeCost)
ZEM_STREAM_VIA_FMT(LoweredExchangeEpoch)
ZEM_STREAM_VIA_FMT(LoweredExchangePhase)

using fmt::format_context;

format_context::iterator format_record(ExchangeAddressing v, format_context& ctx) {
  return fmt::format_to(ctx.out(), "{}",
                        v == ExchangeAddressing::Relative ? "Relative" : "Absolute");
}

format_context::iterator format_record(const LoweredExchangeGroup& v, format_context& ctx) {
  return fmt::format_to(
      ctx.out(),
      "LoweredExchangeGroup {{ source_tile: {}, destination_tiles: {}, tensor: {}, "
      "bytes: {}, addressing: {}, sender: {}, receivers: {} }}",
      v.source_tile, v.destination_tiles, v.tensor, v.bytes, v.addressing, v.sender, v.receivers);
}

format_context::iterator format_record(const ExchangeCost& v, format_context& ctx) {
  return fmt::format_to(ctx.out(),
                        "ExchangeCost {{ launches: {}, estimated_cycles: {}, payload_words: {} }}",
                        v.launches, v.estimated_cycles, v.payload_words);
}

format_context::iterator format_record(const LoweredExchangeEpoch& v, format_context& ctx) {
  return fmt::format_to(ctx.out(), "LoweredExchangeEpoch {{ groups: {}, tile_rows: {}, cost: {} }}",
                        v.groups, v.tile_rows, v.cost);
}

format_context::iterator format_record(const LoweredExchangePhase& v, format_context& ctx) {
  return fmt::format_to(ctx.out(), "LoweredExchangePhase {{ phase: {}, epochs: {}, cost: {} }}",
                        v.phase, v.epochs, v.cost);
}

}  // namespace zem::compiler
