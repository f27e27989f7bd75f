// The tensor graph: the compiler's input. Tensors and operations are identified by their
// position in the graph; builders only append, so an identifier keeps its meaning.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zem/compiler/error.hpp"

namespace zem::compiler {

// Index of a tensor in Graph::tensors; a plain tensor number in schedules made without a graph.
struct TensorId {
  std::size_t value = 0;
  bool operator==(const TensorId&) const = default;
};

// Index of an operation in Graph::ops; a compute phase's own index in schedules without a graph.
struct OpId {
  std::size_t value = 0;
  bool operator==(const OpId&) const = default;
};

std::ostream& operator<<(std::ostream& os, TensorId id);
std::ostream& operator<<(std::ostream& os, OpId id);

// The element type; its one value F32 has 4 bytes.
struct DType {
  enum class Kind : std::uint8_t { F32 };
  Kind kind = Kind::F32;

  static const DType F32;

  // The size of one element in bytes.
  constexpr std::size_t size() const { return 4; }
  bool operator==(const DType&) const = default;
};
inline constexpr DType DType::F32{DType::Kind::F32};

enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };

std::ostream& operator<<(std::ostream& os, TensorKind kind);

// What an operation computes, with its parameter.
struct OpKind {
  struct MatMul {};
  struct Add {};
  struct Mul {};
  struct Reshape {
    std::vector<std::size_t> shape;
  };
  // Output axis i is the input axis that entry i names.
  struct Transpose {
    std::vector<std::size_t> permutation;
  };
  struct LayerNorm {
    float epsilon;
  };
  struct Softmax {
    std::size_t axis;
  };
  struct Gelu {};

  using Variant = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;

  template <typename T>
  requires std::is_constructible_v<Variant, T> OpKind(T alternative)
      : value(std::move(alternative)) {}  // NOLINT: implicit by design

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  Variant value;
};

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::size_t> shape;
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;

  // The product of the dimensions, starting from 1.
  std::size_t elements() const;
};

struct Op {
  OpId id;
  std::string name;
  OpKind kind = OpKind::MatMul{};
  std::vector<TensorId> inputs;
  TensorId output;
};

// Builders append one tensor, or one operation with its output tensor, and leave the graph
// exactly as it was when they fail. Operation builders return the new output tensor's identifier.
struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  // Appends a tensor exactly as given and returns its identifier; never fails.
  TensorId tensor(std::string name, std::vector<std::size_t> shape, TensorKind kind,
                  std::optional<OpId> producer);
  // Appends an Input tensor without producer and returns its identifier; never fails.
  TensorId input(std::string name, std::vector<std::size_t> shape);
  // Appends a Weight tensor without producer and returns its identifier; never fails.
  TensorId weight(std::string name, std::vector<std::size_t> shape);

  // Appends an operation of any kind and its output tensor of the given shape; fails with
  // "{}: unknown input" when an input names no tensor of this graph.
  [[nodiscard]] std::expected<TensorId, CompileError> op(std::string name, OpKind kind,
                                                         std::vector<TensorId> inputs,
                                                         std::vector<std::size_t> shape);
  // Appends an element-wise operation whose output has the operands' shape; fails with
  // "{}: unknown input" or, when the shapes are not identical, "{}: binary shapes differ".
  [[nodiscard]] std::expected<TensorId, CompileError> binary(std::string name, OpKind kind,
                                                             TensorId left, TensorId right);
  // Appends an Add of two equally shaped tensors; fails as binary does.
  [[nodiscard]] std::expected<TensorId, CompileError> add(std::string name, TensorId left,
                                                          TensorId right);
  // Appends the product of a [m, k] and a [k, n] tensor, shaped [m, n]; fails with
  // "{}: unknown input" or "{}: incompatible matmul {} x {}".
  [[nodiscard]] std::expected<TensorId, CompileError> matmul(std::string name, TensorId left,
                                                             TensorId right);
  // Appends a transpose whose output axis i is the input axis permutation[i]; fails with
  // "{}: unknown input" or "{}: invalid transpose permutation".
  [[nodiscard]] std::expected<TensorId, CompileError> transpose(
      std::string name, TensorId input, std::vector<std::size_t> permutation);
  // Appends a layer normalisation keeping the input's shape and the epsilon as given; fails only
  // with "{}: unknown input".
  [[nodiscard]] std::expected<TensorId, CompileError> layer_norm(std::string name, TensorId input,
                                                                 float epsilon);
  // Appends a softmax along an axis of the input; fails with "{}: unknown input" or
  // "{}: softmax axis out of range".
  [[nodiscard]] std::expected<TensorId, CompileError> softmax(std::string name, TensorId input,
                                                              std::size_t axis);
  // Appends a GELU keeping the input's shape; fails only with "{}: unknown input".
  [[nodiscard]] std::expected<TensorId, CompileError> gelu(std::string name, TensorId input);

  // Makes the tensor an Output and appends it to outputs, repeats included; fails, leaving the
  // graph unchanged, with "{}: unknown input" (the bare index) when it names no tensor.
  [[nodiscard]] std::expected<void, CompileError> mark_output(TensorId id);

  // Returns nothing, or the first of "invalid tensor {}", "invalid op {}" (by name) and
  // "graph has no outputs" that the graph shows.
  [[nodiscard]] std::expected<void, CompileError> validate() const;
};

}  // namespace zem::compiler

template <>
struct std::hash<zem::compiler::TensorId> {
  std::size_t operator()(zem::compiler::TensorId id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};

template <>
struct fmt::formatter<zem::compiler::TensorId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(zem::compiler::TensorId id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "TensorId({})", id.value);
  }
};

template <>
struct fmt::formatter<zem::compiler::OpId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(zem::compiler::OpId id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "OpId({})", id.value);
  }
};
