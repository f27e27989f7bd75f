#include "zem/compiler/compile.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "compiler_internal.hpp"
#include "zem/compiler/sram.hpp"
#include "zem/exchange/words.hpp"
#include "zem/log.hpp"

namespace zem::compiler {

namespace {

constexpr std::size_t kBytesPerTile = 1024;

bool options_valid(const CompilerOptions& options) {
  return options.tile_count != 0 && options.exchange_base >= exchange::RECEIVE_WINDOW_BASE &&
         options.exchange_limit <= exchange::RECEIVE_WINDOW_END &&
         options.exchange_base < options.exchange_limit &&
         options.exchange_limit <= options.data_base && options.data_base < options.data_limit;
}

// Transfers carry u32 byte counts. A share that does not fit one can never be placed either, and
// the SRAM plan reports it at that tensor's home share, before any receive buffer is sized from a
// transfer; saturating keeps the count non-zero for validate_transfers meanwhile.
std::uint32_t transfer_bytes(std::size_t share) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(share, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<KernelCommand> kernel_commands(const Op& op, const Tensor& output, const Layout& out) {
  // Every tile's key is the same but for the last tile's role.
  const SpecializationKey body{std::string(operation_name(op.kind)), output.shape,
                               worker_count(output), "body", out.alignment};
  std::vector<KernelCommand> commands;
  commands.reserve(out.tiles.size());
  for (std::uint16_t tile : out.tiles) {
    commands.push_back(KernelCommand{tile, op.output, op.inputs, body});
    if (tile == out.tiles.back()) {
      commands.back().specialization.role = "tail";
    }
  }
  return commands;
}

}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::size_t bytes = saturating_bytes(tensor);
  const std::size_t kib = bytes / kBytesPerTile + (bytes % kBytesPerTile != 0 ? 1 : 0);
  const std::size_t n = std::max<std::size_t>(std::min<std::size_t>(kib, tile_count), 1);

  Layout layout{tensor.id, {}, Sharding::Replicated, 16};
  layout.tiles.reserve(n);
  for (std::size_t tile = 0; tile < n; ++tile) {
    layout.tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank >= 3) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  }
  return layout;
}

std::uint8_t worker_count(const Tensor& tensor) {
  // Counted from the byte size, which saturates where the element count would wrap.
  return saturating_bytes(tensor) / tensor.dtype.size() >= 96 ? 6 : 1;
}

std::string_view operation_name(const OpKind& kind) {
  struct Name {
    std::string_view operator()(const OpKind::MatMul&) const { return "matmul"; }
    std::string_view operator()(const OpKind::Add&) const { return "add"; }
    std::string_view operator()(const OpKind::Mul&) const { return "mul"; }
    std::string_view operator()(const OpKind::Reshape&) const { return "reshape"; }
    std::string_view operator()(const OpKind::Transpose&) const { return "transpose"; }
    std::string_view operator()(const OpKind::LayerNorm&) const { return "layer_norm"; }
    std::string_view operator()(const OpKind::Softmax&) const { return "softmax"; }
    std::string_view operator()(const OpKind::Gelu&) const { return "gelu"; }
  };
  return std::visit(Name{}, kind.value);
}

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
  // An ordered set keeps the check independent of hashing; only membership is asked.
  std::set<std::pair<std::uint16_t, std::size_t>> targets;
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!targets.emplace(transfer.destination_tile, transfer.tensor.value).second) {
      return std::unexpected(
          CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

std::map<std::uint16_t, std::uint32_t> peak_sram(std::span<const Allocation> allocations,
                                                 const CompilerOptions& options) {
  const std::uint64_t memory_base = std::min(options.exchange_base, options.data_base);
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (const Allocation& allocation : allocations) {
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    // Placed regions end within u32; hand-made ones are clamped to stay printable as u32.
    const std::uint64_t offset = std::min<std::uint64_t>(end > memory_base ? end - memory_base : 0,
                                                         std::numeric_limits<std::uint32_t>::max());
    std::uint32_t& peak = peaks[allocation.tile];
    peak = std::max(peak, static_cast<std::uint32_t>(offset));
  }
  return peaks;
}

std::uint32_t peak_bytes(const std::map<std::uint16_t, std::uint32_t>& peaks) {
  std::uint32_t peak = 0;
  for (const auto& [tile, bytes] : peaks) {
    peak = std::max(peak, bytes);
  }
  return peak;
}

std::expected<Schedule, CompileError> compile(const Graph& graph, const CompilerOptions& options) {
  log::emit(kLogTarget, log::Level::Info, "compiling graph",
            log::field("operations", graph.ops.size()), log::field("tensors", graph.tensors.size()),
            log::field("tiles", options.tile_count));

  if (auto valid = graph.validate(); !valid) {
    return std::unexpected(valid.error());
  }
  if (!options_valid(options)) {
    return std::unexpected(CompileError::graph("invalid compiler options"));
  }

  Schedule schedule;
  schedule.tile_count = options.tile_count;
  schedule.layouts.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) {
    schedule.layouts.push_back(choose_layout(tensor, options.tile_count));
  }

  // Validation guarantees every operand and output index names a tensor.
  for (const Op& op : graph.ops) {
    const Layout& out = schedule.layouts[op.output.value];
    std::vector<Transfer> transfers;
    for (TensorId input : op.inputs) {
      const Layout& in = schedule.layouts[input.value];
      if (in.tiles == out.tiles && in.sharding == out.sharding) {
        continue;
      }
      const std::uint32_t bytes = transfer_bytes(local_bytes(graph.tensors[input.value], in));
      for (std::size_t i = 0; i < out.tiles.size(); ++i) {
        const std::uint16_t source = in.tiles[i % in.tiles.size()];
        const std::uint16_t destination = out.tiles[i];
        if (source != destination) {
          transfers.push_back(Transfer{source, destination, input, bytes});
        }
      }
    }
    if (!transfers.empty()) {
      if (auto valid = validate_transfers(transfers); !valid) {
        return std::unexpected(valid.error());
      }
      schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
    }
    schedule.phases.emplace_back(
        Phase::Compute{op.id, kernel_commands(op, graph.tensors[op.output.value], out)});
  }

  auto allocations = plan_memory(graph, schedule.layouts, schedule.phases, options);
  if (!allocations) {
    return std::unexpected(allocations.error());
  }
  schedule.allocations = std::move(*allocations);
  schedule.peak_sram = peak_sram(schedule.allocations, options);

  const std::uint32_t peak = peak_bytes(schedule.peak_sram);
  log::emit(kLogTarget, log::Level::Debug, "planned tile SRAM", log::field("peak_bytes", peak));
  log::emit(kLogTarget, log::Level::Info, "graph compilation completed",
            log::field("phases", schedule.phases.size()),
            log::field("allocations", schedule.allocations.size()), log::field("peak_bytes", peak));
  return schedule;
}

}  // namespace zem::compiler
