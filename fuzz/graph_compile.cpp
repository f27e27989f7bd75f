// Fuzz target: graph building and compile. The bytes drive builder calls with valid and invalid
// identifiers, shapes, permutations and axes, then hand edits of the graph's public fields, then
// compile under random options. A builder that fails must leave the graph as it was; a compile
// that succeeds must give a schedule whose live allocations of one tile never share a byte, lie
// in their windows and lower without breaking the lowering's properties.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using namespace zem::compiler;
using zem::fuzz::ByteReader;

constexpr std::size_t kMaxSteps = 24;
constexpr std::size_t kMaxEdits = 6;

std::string read_name(ByteReader& in) {
  static const char* const kNames[] = {"x", "", "w", "a\"b", "norm", "t\n", "y", "ffn_residual"};
  return kNames[in.u8() % 8];
}

// Dimensions are small so that a compile stays fast, with 0 and overflowing values mixed in.
std::size_t read_dimension(ByteReader& in) {
  const std::uint8_t selector = in.u8();
  if (selector < 200) {
    return 1 + selector % 72;
  }
  if (selector < 215) {
    return 0;
  }
  if (selector < 235) {
    return 256 + in.below_or(4096);
  }
  return in.machine_word(1 << 20);
}

std::vector<std::size_t> read_shape(ByteReader& in) {
  const std::uint8_t selector = in.u8();
  const std::size_t rank = selector < 40    ? 1
                           : selector < 200 ? 2
                           : selector < 240 ? 3
                                            : selector % 6;
  std::vector<std::size_t> shape;
  for (std::size_t i = 0; i < rank; ++i) {
    shape.push_back(read_dimension(in));
  }
  return shape;
}

// Mostly a tensor of the graph, sometimes one just past the end or anywhere at all.
TensorId read_tensor(ByteReader& in, const Graph& graph) {
  const std::uint8_t selector = in.u8();
  const std::size_t count = graph.tensors.size();
  if (selector < 220 && count != 0) {
    return TensorId{in.below_or(static_cast<std::uint32_t>(count - 1))};
  }
  if (selector < 240) {
    return TensorId{count + selector % 3};
  }
  return TensorId{in.machine_word(64)};
}

OpKind read_kind(ByteReader& in) {
  switch (in.u8() % 8) {
    case 0:
      return OpKind{OpKind::MatMul{}};
    case 1:
      return OpKind{OpKind::Add{}};
    case 2:
      return OpKind{OpKind::Mul{}};
    case 3:
      return OpKind{OpKind::Reshape{read_shape(in)}};
    case 4:
      return OpKind{OpKind::Transpose{{in.machine_word(3), in.machine_word(3)}}};
    case 5:
      return OpKind{OpKind::LayerNorm{static_cast<float>(in.u8()) * 1e-6F}};
    case 6:
      return OpKind{OpKind::Softmax{in.machine_word(3)}};
    default:
      return OpKind{OpKind::Gelu{}};
  }
}

struct Counts {
  std::size_t tensors;
  std::size_t ops;
  std::size_t outputs;
};

Counts counts(const Graph& graph) {
  return {graph.tensors.size(), graph.ops.size(), graph.outputs.size()};
}

// Checks an operation builder's result: a failure leaves the graph as it was; a success appends
// one tensor and one operation, the tensor produced by that operation.
void check_op_result(const Graph& graph, Counts before,
                     const std::expected<TensorId, CompileError>& result) {
  const Counts after = counts(graph);
  if (!result) {
    ZEM_FUZZ_REQUIRE(result.error().is<CompileError::Graph>());
    ZEM_FUZZ_REQUIRE(after.tensors == before.tensors && after.ops == before.ops &&
                     after.outputs == before.outputs);
    return;
  }
  ZEM_FUZZ_REQUIRE(result->value == before.tensors);
  ZEM_FUZZ_REQUIRE(after.tensors == before.tensors + 1 && after.ops == before.ops + 1);
  const Tensor& output = graph.tensors.back();
  ZEM_FUZZ_REQUIRE(output.id == *result && output.kind == TensorKind::Intermediate);
  ZEM_FUZZ_REQUIRE(output.producer.has_value() && output.producer->value == before.ops);
  ZEM_FUZZ_REQUIRE(graph.ops.back().output == *result && graph.ops.back().id.value == before.ops);
}

void build_step(ByteReader& in, Graph& graph) {
  const Counts before = counts(graph);
  switch (in.u8() % 13) {
    case 0:
    case 1: {
      const TensorId id = graph.input(read_name(in), read_shape(in));
      ZEM_FUZZ_REQUIRE(id.value == before.tensors && graph.tensors.size() == before.tensors + 1);
      break;
    }
    case 2: {
      const TensorId id = graph.weight(read_name(in), read_shape(in));
      ZEM_FUZZ_REQUIRE(id.value == before.tensors);
      break;
    }
    case 3: {
      std::optional<OpId> producer;
      if (in.boolean()) {
        producer = OpId{in.machine_word(8)};
      }
      const auto kind = static_cast<TensorKind>(in.u8() % 4);
      graph.tensor(read_name(in), read_shape(in), kind, producer);
      break;
    }
    case 4: {
      std::vector<TensorId> inputs;
      const std::size_t n = in.u8() % 4;
      for (std::size_t i = 0; i < n; ++i) {
        inputs.push_back(read_tensor(in, graph));
      }
      OpKind kind = read_kind(in);
      check_op_result(graph, before,
                      graph.op(read_name(in), std::move(kind), std::move(inputs), read_shape(in)));
      break;
    }
    case 5: {
      OpKind kind = read_kind(in);
      const TensorId left = read_tensor(in, graph);
      const TensorId right = read_tensor(in, graph);
      check_op_result(graph, before, graph.binary(read_name(in), std::move(kind), left, right));
      break;
    }
    case 6: {
      const TensorId left = read_tensor(in, graph);
      const TensorId right = read_tensor(in, graph);
      check_op_result(graph, before, graph.add(read_name(in), left, right));
      break;
    }
    case 7: {
      const TensorId left = read_tensor(in, graph);
      const TensorId right = read_tensor(in, graph);
      const auto result = graph.matmul(read_name(in), left, right);
      check_op_result(graph, before, result);
      if (result) {
        const auto& a = graph.tensors[left.value].shape;
        const auto& b = graph.tensors[right.value].shape;
        ZEM_FUZZ_REQUIRE(a.size() == 2 && b.size() == 2 && a[1] == b[0]);
        ZEM_FUZZ_REQUIRE((graph.tensors.back().shape == std::vector<std::size_t>{a[0], b[1]}));
      }
      break;
    }
    case 8: {
      const TensorId input = read_tensor(in, graph);
      std::vector<std::size_t> permutation;
      const std::size_t n = in.u8() % 5;
      for (std::size_t i = 0; i < n; ++i) {
        permutation.push_back(in.machine_word(4));
      }
      const auto result = graph.transpose(read_name(in), input, permutation);
      check_op_result(graph, before, result);
      if (result) {
        const auto& shape = graph.tensors[input.value].shape;
        const auto& out = graph.tensors.back().shape;
        ZEM_FUZZ_REQUIRE(permutation.size() == shape.size() && out.size() == shape.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
          ZEM_FUZZ_REQUIRE(permutation[i] < shape.size() && out[i] == shape[permutation[i]]);
        }
      }
      break;
    }
    case 9: {
      const TensorId input = read_tensor(in, graph);
      const float epsilon = std::bit_cast<float>(in.u32());
      check_op_result(graph, before, graph.layer_norm(read_name(in), input, epsilon));
      break;
    }
    case 10: {
      const TensorId input = read_tensor(in, graph);
      const std::size_t axis = in.machine_word(3);
      const auto result = graph.softmax(read_name(in), input, axis);
      check_op_result(graph, before, result);
      if (result) {
        ZEM_FUZZ_REQUIRE(axis < graph.tensors[input.value].shape.size());
      }
      break;
    }
    case 11: {
      const TensorId input = read_tensor(in, graph);
      check_op_result(graph, before, graph.gelu(read_name(in), input));
      break;
    }
    default: {
      const TensorId id = read_tensor(in, graph);
      const auto marked = graph.mark_output(id);
      if (marked) {
        ZEM_FUZZ_REQUIRE(id.value < before.tensors);
        ZEM_FUZZ_REQUIRE(graph.outputs.size() == before.outputs + 1 && graph.outputs.back() == id);
        ZEM_FUZZ_REQUIRE(graph.tensors[id.value].kind == TensorKind::Output);
      } else {
        ZEM_FUZZ_REQUIRE(graph.outputs.size() == before.outputs);
      }
      break;
    }
  }
}

// Hand edits of the public fields, which the builders would never make.
void edit_step(ByteReader& in, Graph& graph) {
  const std::uint8_t what = in.u8() % 8;
  if (what == 0) {
    graph.outputs.push_back(read_tensor(in, graph));
    return;
  }
  if (what == 1 && !graph.outputs.empty()) {
    graph.outputs.erase(graph.outputs.begin() +
                        in.below_or(static_cast<std::uint32_t>(graph.outputs.size() - 1)));
    return;
  }
  if (!graph.tensors.empty() && what < 5) {
    Tensor& tensor =
        graph.tensors[in.below_or(static_cast<std::uint32_t>(graph.tensors.size() - 1))];
    switch (what) {
      case 2:
        tensor.id = TensorId{in.machine_word(8)};
        break;
      case 3:
        tensor.shape = read_shape(in);
        break;
      default:
        tensor.producer =
            in.boolean() ? std::optional<OpId>{OpId{in.machine_word(8)}} : std::nullopt;
        tensor.kind = static_cast<TensorKind>(in.u8() % 4);
        break;
    }
    return;
  }
  if (!graph.ops.empty()) {
    Op& op = graph.ops[in.below_or(static_cast<std::uint32_t>(graph.ops.size() - 1))];
    switch (what) {
      case 5:
        op.inputs.push_back(read_tensor(in, graph));
        break;
      case 6:
        op.output = read_tensor(in, graph);
        break;
      default: {
        // Swap two operations wholesale: identifiers stay with them, order breaks.
        Op& other = graph.ops[in.below_or(static_cast<std::uint32_t>(graph.ops.size() - 1))];
        std::swap(op, other);
        break;
      }
    }
  }
}

CompilerOptions read_options(ByteReader& in) {
  CompilerOptions options = CompilerOptions::default_options();
  const std::uint8_t selector = in.u8();
  if ((selector & 0x03) != 0) {
    options.tile_count = static_cast<std::uint16_t>(in.tile(96));
    if (options.tile_count > 2048) {
      options.tile_count = static_cast<std::uint16_t>(options.tile_count % 2048);
    }
  }
  if ((selector & 0x0C) == 0x0C) {
    static constexpr std::uint32_t kAnchors[] = {0x50000, 0x54000, 0x58000,
                                                 0x60000, 0xE0000, 0xFFFFFFFF};
    options.exchange_base = in.near(kAnchors, 0x4000);
    options.exchange_limit = in.near(kAnchors, 0x4000);
    options.data_base = in.near(kAnchors, 0x4000);
    options.data_limit = in.near(kAnchors, 0x40000);
  } else if ((selector & 0x0C) == 0x08) {
    // Valid windows, tight enough to run out of room.
    options.exchange_base = 0x50000 + 16 * in.below_or(0x7F);
    options.exchange_limit = 0x58000 - 16 * in.below_or(0x7F);
    options.data_base = 0x58000 + in.below_or(0x40);
    options.data_limit = options.data_base + 1 + in.below_or(0x20000);
  }
  return options;
}

void check_schedule(const Graph& graph, const CompilerOptions& options, const Schedule& schedule) {
  ZEM_FUZZ_REQUIRE(schedule.tile_count == options.tile_count);
  ZEM_FUZZ_REQUIRE(schedule.layouts.size() == graph.tensors.size());
  for (const Layout& layout : schedule.layouts) {
    ZEM_FUZZ_REQUIRE(!layout.tiles.empty() && layout.tiles.size() <= options.tile_count);
  }
  std::size_t compute_phases = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      ZEM_FUZZ_REQUIRE(!exchange->transfers.empty());
      ZEM_FUZZ_REQUIRE(validate_transfers(exchange->transfers).has_value());
    } else {
      ++compute_phases;
    }
  }
  ZEM_FUZZ_REQUIRE(compute_phases == graph.ops.size());
  for (const Allocation& allocation : schedule.allocations) {
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    ZEM_FUZZ_REQUIRE(allocation.size != 0 && allocation.address % 16 == 0);
    if (allocation.kind.is_home()) {
      ZEM_FUZZ_REQUIRE(allocation.address >= options.data_base && end <= options.data_limit);
    } else {
      ZEM_FUZZ_REQUIRE(allocation.address >= options.exchange_base &&
                       end <= options.exchange_limit);
    }
  }
  zem::fuzz::check_no_shared_bytes(schedule.allocations);
  ZEM_FUZZ_REQUIRE(schedule.peak_sram == peak_sram(schedule.allocations, options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint8_t mode = in.u8();

  Graph graph;
  if (mode % 4 == 0) {
    // The encoder layer, small enough to compile quickly.
    EncoderConfig config;
    config.sequence = in.machine_word(40);
    config.hidden = in.machine_word(64);
    config.heads = in.machine_word(8);
    config.feed_forward = in.machine_word(128);
    auto built = encoder_graph(config);
    if (!built) {
      ZEM_FUZZ_REQUIRE(built.error() == CompileError::graph("invalid encoder dimensions"));
      return 0;
    }
    ZEM_FUZZ_REQUIRE(built->tensors.size() == 22 && built->ops.size() == 15);
    if (config.sequence > 128 || config.hidden > 128 || config.feed_forward > 512) {
      return 0;  // valid but too large to compile quickly
    }
    graph = std::move(*built);
  } else {
    const std::size_t steps = in.u8() % (kMaxSteps + 1);
    for (std::size_t i = 0; i < steps && !in.empty(); ++i) {
      build_step(in, graph);
    }
  }
  if ((mode & 0x10) != 0) {
    const std::size_t edits = in.u8() % (kMaxEdits + 1);
    for (std::size_t i = 0; i < edits; ++i) {
      edit_step(in, graph);
    }
  }

  const CompilerOptions options = read_options(in);
  const auto schedule = compile(graph, options);
  if (!schedule) {
    ZEM_FUZZ_REQUIRE(!schedule.error().is<CompileError::Exchange>());
    return 0;
  }
  ZEM_FUZZ_REQUIRE(graph.validate().has_value());
  check_schedule(graph, options, *schedule);
  const auto again = compile(graph, options);
  ZEM_FUZZ_REQUIRE(again.has_value() && *again == *schedule);

  if ((mode & 0x20) != 0 && options.tile_count <= 1472) {
    zem::fuzz::lower_and_check(*schedule, zem::fuzz::topology());
  }
  return 0;
}
