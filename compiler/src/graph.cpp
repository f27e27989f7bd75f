#include "zem/compiler/graph.hpp"

#include <fmt/ranges.h>

#include <span>

namespace zem::compiler {

namespace {

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

std::unexpected<CompileError> unknown_input(std::string_view name) {
  return graph_error(fmt::format("{}: unknown input", name));
}

// Shapes in error texts print as "[32, 64]".
std::string shape_text(std::span<const std::size_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// An operation of one known input whose output has the input's shape.
std::expected<TensorId, CompileError> same_shape_op(Graph& graph, std::string name, OpKind kind,
                                                    TensorId input) {
  if (input.value >= graph.tensors.size()) {
    return unknown_input(name);
  }
  std::vector<std::size_t> shape = graph.tensors[input.value].shape;
  return graph.op(std::move(name), std::move(kind), {input}, std::move(shape));
}

}  // namespace

std::ostream& operator<<(std::ostream& os, TensorId id) { return os << fmt::format("{}", id); }
std::ostream& operator<<(std::ostream& os, OpId id) { return os << fmt::format("{}", id); }

std::ostream& operator<<(std::ostream& os, TensorKind kind) {
  switch (kind) {
    case TensorKind::Input:
      return os << "Input";
    case TensorKind::Weight:
      return os << "Weight";
    case TensorKind::Intermediate:
      return os << "Intermediate";
    case TensorKind::Output:
      return os << "Output";
  }
  return os << "TensorKind(" << static_cast<unsigned>(kind) << ")";
}

std::size_t Tensor::elements() const {
  // Unsigned arithmetic: a product beyond a machine word wraps rather than misbehaves.
  std::size_t count = 1;
  for (std::size_t dimension : shape) {
    count *= dimension;
  }
  return count;
}

TensorId Graph::tensor(std::string name, std::vector<std::size_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  const TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::move(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string name, std::vector<std::size_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string name, std::vector<std::size_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Weight, std::nullopt);
}

std::expected<TensorId, CompileError> Graph::op(std::string name, OpKind kind,
                                                std::vector<TensorId> inputs,
                                                std::vector<std::size_t> shape) {
  for (TensorId input_id : inputs) {
    if (input_id.value >= tensors.size()) {
      return unknown_input(name);
    }
  }
  const OpId op_id{ops.size()};
  const TensorId output = tensor(name, std::move(shape), TensorKind::Intermediate, op_id);
  ops.push_back(Op{op_id, std::move(name), std::move(kind), std::move(inputs), output});
  return output;
}

// The shape-deriving builders below test their operands' identifiers before reading any shape, so
// a stray identifier is reported like Graph::op reports it instead of reading out of range.

std::expected<TensorId, CompileError> Graph::binary(std::string name, OpKind kind, TensorId left,
                                                    TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size()) {
    return unknown_input(name);
  }
  const std::vector<std::size_t>& shape = tensors[left.value].shape;
  if (shape != tensors[right.value].shape) {
    return graph_error(fmt::format("{}: binary shapes differ", name));
  }
  return op(std::move(name), std::move(kind), {left, right}, shape);
}

std::expected<TensorId, CompileError> Graph::add(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), OpKind::Add{}, left, right);
}

std::expected<TensorId, CompileError> Graph::matmul(std::string name, TensorId left,
                                                    TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size()) {
    return unknown_input(name);
  }
  const std::vector<std::size_t>& a = tensors[left.value].shape;
  const std::vector<std::size_t>& b = tensors[right.value].shape;
  if (a.size() != 2 || b.size() != 2 || a[1] != b[0]) {
    return graph_error(
        fmt::format("{}: incompatible matmul {} x {}", name, shape_text(a), shape_text(b)));
  }
  std::vector<std::size_t> shape{a[0], b[1]};
  return op(std::move(name), OpKind::MatMul{}, {left, right}, std::move(shape));
}

std::expected<TensorId, CompileError> Graph::transpose(std::string name, TensorId input,
                                                       std::vector<std::size_t> permutation) {
  if (input.value >= tensors.size()) {
    return unknown_input(name);
  }
  const std::vector<std::size_t>& source = tensors[input.value].shape;
  const std::size_t rank = source.size();
  bool valid = permutation.size() == rank;
  std::vector<bool> seen(rank, false);
  for (std::size_t i = 0; valid && i < permutation.size(); ++i) {
    const std::size_t axis = permutation[i];
    valid = axis < rank && !seen[axis];
    if (valid) {
      seen[axis] = true;
    }
  }
  if (!valid) {
    return graph_error(fmt::format("{}: invalid transpose permutation", name));
  }
  std::vector<std::size_t> shape;
  shape.reserve(rank);
  for (std::size_t axis : permutation) {
    shape.push_back(source[axis]);
  }
  OpKind kind = OpKind::Transpose{std::move(permutation)};
  return op(std::move(name), std::move(kind), {input}, std::move(shape));
}

std::expected<TensorId, CompileError> Graph::layer_norm(std::string name, TensorId input,
                                                        float epsilon) {
  return same_shape_op(*this, std::move(name), OpKind::LayerNorm{epsilon}, input);
}

std::expected<TensorId, CompileError> Graph::softmax(std::string name, TensorId input,
                                                     std::size_t axis) {
  if (input.value >= tensors.size()) {
    return unknown_input(name);
  }
  if (axis >= tensors[input.value].shape.size()) {
    return graph_error(fmt::format("{}: softmax axis out of range", name));
  }
  return same_shape_op(*this, std::move(name), OpKind::Softmax{axis}, input);
}

std::expected<TensorId, CompileError> Graph::gelu(std::string name, TensorId input) {
  return same_shape_op(*this, std::move(name), OpKind::Gelu{}, input);
}

std::expected<void, CompileError> Graph::mark_output(TensorId id) {
  if (id.value >= tensors.size()) {
    return unknown_input(fmt::format("{}", id.value));
  }
  tensors[id.value].kind = TensorKind::Output;
  outputs.push_back(id);
  return {};
}

std::expected<void, CompileError> Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    bool has_zero = false;
    for (std::size_t dimension : t.shape) {
      has_zero = has_zero || dimension == 0;
    }
    if (t.id.value != i || t.shape.empty() || has_zero) {
      return graph_error(fmt::format("invalid tensor {}", t.name));
    }
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    bool valid = o.id.value == i;
    for (std::size_t k = 0; valid && k < o.inputs.size(); ++k) {
      valid = o.inputs[k].value < tensors.size();
    }
    valid = valid && o.output.value < tensors.size();
    valid = valid && tensors[o.output.value].producer == std::optional<OpId>(o.id);
    if (!valid) {
      return graph_error(fmt::format("invalid op {}", o.name));
    }
  }
  if (outputs.empty()) {
    return graph_error("graph has no outputs");
  }
  return {};
}

}  // namespace zem::compiler
