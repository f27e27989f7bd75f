// Fuzz target: Schedule::lower_exchanges and Schedule::lower_tile_programs. Schedules are built by
// hand from the bytes (random phases, transfers between any tiles with any sizes and tensors,
// allocations of any kind, address and lifetime, any tile count), or come from compile on the
// encoder graph or from plan_blocked_gemm. Every successful lowering must give programs that open
// with one entry word, close with one return word and last exactly the estimated cycles.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using namespace zem::compiler;
using zem::fuzz::ByteReader;
using zem::fuzz::topology;

constexpr std::size_t kMaxPhases = 8;
constexpr std::size_t kMaxTransfers = 16;
constexpr std::size_t kMaxCommands = 6;
constexpr std::size_t kMaxExtraAllocations = 16;

std::uint32_t read_bytes(ByteReader& in) {
  const std::uint8_t selector = in.u8();
  if (selector < 170) {
    return 4 * (1 + in.below_or(63));
  }
  if (selector < 200) {
    return 4 * (4140 + in.below_or(12));  // around MAX_TRANSFER_WORDS
  }
  if (selector < 230) {
    return 1 + in.below_or(300);  // often not whole words
  }
  return in.u32();
}

TensorId read_tensor(ByteReader& in) {
  const std::uint8_t selector = in.u8();
  if (selector < 240) {
    return TensorId{selector % 6u};
  }
  return TensorId{in.machine_word(64)};
}

std::uint32_t read_address(ByteReader& in) {
  static constexpr std::uint32_t kAnchors[] = {0x50000, 0x52000, 0x54000,  0x57FF0, 0x58000,
                                               0x62000, 0xFFFF0, 0x100000, 0};
  std::uint32_t address = in.near(kAnchors, 0x1000);
  if (in.u8() < 200) {
    address &= ~std::uint32_t{3};
  }
  return address;
}

AllocationKind read_kind(ByteReader& in, std::size_t phases) {
  if (in.boolean()) {
    return AllocationKind::Home{};
  }
  return AllocationKind::ExchangeStaging{in.machine_word(phases + 1)};
}

// A hand-built schedule. Unless the bytes say otherwise, every transfer's source gets a home
// share and every destination a receive buffer of its phase, and every command's tensors a home
// share, so that most schedules get past the look-ups and reach the encoder.
Schedule hand_built(ByteReader& in) {
  Schedule schedule;
  const std::uint8_t shape = in.u8();
  schedule.tile_count = in.tile(24);
  const std::uint16_t tile_span = static_cast<std::uint16_t>(in.below_or(40));
  const std::size_t phase_count = in.u8() % (kMaxPhases + 1);
  for (std::size_t p = 0; p < phase_count; ++p) {
    if (in.u8() < 160) {
      Phase::Exchange exchange;
      const std::size_t n = in.u8() % (kMaxTransfers + 1);
      for (std::size_t i = 0; i < n; ++i) {
        Transfer transfer;
        transfer.source_tile = in.tile(tile_span);
        transfer.destination_tile = in.tile(tile_span);
        transfer.tensor = read_tensor(in);
        transfer.bytes = read_bytes(in);
        exchange.transfers.push_back(transfer);
      }
      schedule.phases.emplace_back(std::move(exchange));
    } else {
      Phase::Compute compute;
      compute.op = OpId{in.machine_word(16)};
      const std::size_t n = in.u8() % (kMaxCommands + 1);
      for (std::size_t i = 0; i < n; ++i) {
        KernelCommand command;
        command.tile = in.tile(tile_span);
        command.output = read_tensor(in);
        const std::size_t inputs = in.u8() % 4;
        for (std::size_t k = 0; k < inputs; ++k) {
          command.inputs.push_back(read_tensor(in));
        }
        command.specialization.operation = (in.u8() & 1) != 0 ? "matmul" : "";
        command.specialization.shape = {in.machine_word(64)};
        command.specialization.worker_count = in.u8();
        command.specialization.role = "tail";
        command.specialization.alignment = in.u32();
        compute.commands.push_back(std::move(command));
      }
      schedule.phases.emplace_back(std::move(compute));
    }
  }

  // Plausible allocations first, so that later random ones only shadow or add to them.
  const bool plausible = (shape & 0x03) != 0;
  if (plausible) {
    std::set<std::pair<std::size_t, std::uint16_t>> homes;
    const auto add_home = [&](TensorId tensor, std::uint16_t tile) {
      if (homes.emplace(tensor.value, tile).second) {
        const auto slot = static_cast<std::uint32_t>(homes.size() % 4096);
        schedule.allocations.push_back(Allocation{tensor, tile, 0x58000 + 64 * slot, 0x4000, 0,
                                                  SIZE_MAX, AllocationKind::Home{}});
      }
    };
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      if (const auto* exchange = schedule.phases[p].exchange()) {
        std::uint32_t next_buffer = 0x50000;
        for (const Transfer& transfer : exchange->transfers) {
          add_home(transfer.tensor, transfer.source_tile);
          schedule.allocations.push_back(Allocation{transfer.tensor, transfer.destination_tile,
                                                    next_buffer, transfer.bytes, p, p + 1,
                                                    AllocationKind::ExchangeStaging{p}});
          next_buffer = std::min<std::uint32_t>(next_buffer + 0x400, 0x57C00);
        }
      } else {
        for (const KernelCommand& command : schedule.phases[p].compute()->commands) {
          add_home(command.output, command.tile);
          for (TensorId input : command.inputs) {
            add_home(input, command.tile);
          }
        }
      }
    }
  }
  const std::size_t extra = in.u8() % (kMaxExtraAllocations + 1);
  for (std::size_t i = 0; i < extra; ++i) {
    Allocation allocation;
    allocation.tensor = read_tensor(in);
    allocation.tile = in.tile(tile_span);
    allocation.address = read_address(in);
    allocation.size = in.u32();
    allocation.live_from = in.machine_word(phase_count + 1);
    allocation.live_until = in.machine_word(phase_count + 2);
    allocation.kind = read_kind(in, phase_count);
    // Put some in front so that they win the first-match look-ups.
    if (in.boolean()) {
      schedule.allocations.insert(schedule.allocations.begin(), allocation);
    } else {
      schedule.allocations.push_back(allocation);
    }
  }
  return schedule;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint8_t mode = in.u8();
  switch (mode % 4) {
    case 0:
    case 1: {
      const Schedule schedule = hand_built(in);
      zem::fuzz::lower_and_check(schedule, topology());
      break;
    }
    case 2: {
      EncoderConfig config;
      config.sequence = 1 + in.below_or(40);
      config.hidden = 1 + in.below_or(80);
      config.heads = 1;
      config.feed_forward = in.below_or(160);
      CompilerOptions options = CompilerOptions::default_options();
      options.tile_count = in.tile(96);
      if (options.tile_count == 0 || options.tile_count > 1600) {
        options.tile_count = static_cast<std::uint16_t>(1 + options.tile_count % 1600);
      }
      const auto graph = encoder_graph(config);
      ZEM_FUZZ_REQUIRE(graph.has_value());
      const auto schedule = compile(*graph, options);
      if (schedule) {
        zem::fuzz::lower_and_check(*schedule, topology());
      }
      break;
    }
    default: {
      BlockedGemmConfig config;
      config.dimension = static_cast<std::uint16_t>(64 * (1 + in.below_or(6)));
      if (in.u8() >= 240) {
        config.dimension = in.u16();
      }
      config.block_dimension = in.u8() >= 240 ? in.u16() : 64;
      config.tile_count = in.tile(80);
      static constexpr std::uint32_t kAnchors[] = {0xA0000, 0x58000, 0x40000, 0x100000};
      config.data_base = in.near(kAnchors, 0x1000) & ~std::uint32_t{in.boolean() ? 31u : 0u};
      config.data_limit = config.data_base + in.below_or(0x50000);
      if (std::uint32_t{config.dimension} / 64 > 8 && config.block_dimension == 64) {
        // Keep the plan small: a large grid only reaches the tile-count error.
        config.tile_count =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(config.tile_count, 63));
      }
      const auto plan = plan_blocked_gemm(config);
      if (plan) {
        zem::fuzz::check_no_shared_bytes(plan->schedule.allocations);
        zem::fuzz::lower_and_check(plan->schedule, topology());
      }
      break;
    }
  }
  return 0;
}
