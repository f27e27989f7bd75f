#include "zem/compiler/schedule.hpp"

#include "compiler_internal.hpp"
#include "zem/exchange/debug.hpp"

namespace zem::compiler {

ZEM_STREAM_VIA_FMT(Layout)
ZEM_STREAM_VIA_FMT(SpecializationKey)
ZEM_STREAM_VIA_FMT(KernelCommand)
ZEM_STREAM_VIA_FMT(Transfer)
ZEM_STREAM_VIA_FMT(Phase)
ZEM_STREAM_VIA_FMT(AllocationKind)
ZEM_STREAM_VIA_FMT(Allocation)
ZEM_STREAM_VIA_FMT(Schedule)

std::ostream& operator<<(std::ostream& os, Sharding value) {
  return os << fmt::format("{}", value);
}

using debug::quoted;
using fmt::format_context;

format_context::iterator format_record(Sharding value, format_context& ctx) {
  std::string_view name = "Replicated";
  switch (value) {
    case Sharding::Replicated:
      name = "Replicated";
      break;
    case Sharding::Rows:
      name = "Rows";
      break;
    case Sharding::Columns:
      name = "Columns";
      break;
    case Sharding::Heads:
      name = "Heads";
      break;
  }
  return fmt::format_to(ctx.out(), "{}", name);
}

format_context::iterator format_record(const Layout& v, format_context& ctx) {
  return fmt::format_to(ctx.out(),
                        "Layout {{ tensor: {}, tiles: {}, sharding: {}, alignment: {} }}", v.tensor,
                        v.tiles, v.sharding, v.alignment);
}

format_context::iterator format_record(const SpecializationKey& v, format_context& ctx) {
  return fmt::format_to(
      ctx.out(),
      "SpecializationKey {{ operation: {}, shape: {}, worker_count: {}, role: {}, "
      "alignment: {} }}",
      quoted(v.operation), v.shape, static_cast<unsigned>(v.worker_count), quoted(v.role),
      v.alignment);
}

format_context::iterator format_record(const KernelCommand& v, format_context& ctx) {
  return fmt::format_to(ctx.out(),
                        "KernelCommand {{ tile: {}, output: {}, inputs: {}, specialization: {} }}",
                        v.tile, v.output, v.inputs, v.specialization);
}

format_context::iterator format_record(const Transfer& v, format_context& ctx) {
  return fmt::format_to(
      ctx.out(), "Transfer {{ source_tile: {}, destination_tile: {}, tensor: {}, bytes: {} }}",
      v.source_tile, v.destination_tile, v.tensor, v.bytes);
}

format_context::iterator format_record(const Phase& v, format_context& ctx) {
  if (const auto* e = v.exchange()) {
    return fmt::format_to(ctx.out(), "Exchange {{ transfers: {} }}", e->transfers);
  }
  const auto& c = *v.compute();
  return fmt::format_to(ctx.out(), "Compute {{ op: {}, commands: {} }}", c.op, c.commands);
}

format_context::iterator format_record(const AllocationKind& v, format_context& ctx) {
  if (const auto* s = v.staging()) {
    return fmt::format_to(ctx.out(), "ExchangeStaging {{ phase: {} }}", s->phase);
  }
  return fmt::format_to(ctx.out(), "Home");
}

format_context::iterator format_record(const Allocation& v, format_context& ctx) {
  return fmt::format_to(ctx.out(),
                        "Allocation {{ tensor: {}, tile: {}, address: {}, size: {}, live_from: {}, "
                        "live_until: {}, kind: {} }}",
                        v.tensor, v.tile, v.address, v.size, v.live_from, v.live_until, v.kind);
}

format_context::iterator format_record(const Schedule& v, format_context& ctx) {
  return fmt::format_to(
      ctx.out(),
      "Schedule {{ layouts: {}, phases: {}, allocations: {}, tile_count: {}, peak_sram: {} }}",
      v.layouts, v.phases, v.allocations, v.tile_count, v.peak_sram);
}

}  // namespace zem::compiler
