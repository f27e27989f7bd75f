// CompileError: the one error value of the compiler library, from graph building to lowering and
// the reference model. It wraps the exchange encoder's error unchanged.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zem/exchange/error.hpp"

namespace zem::compiler {

using exchange::ExchangeError;

struct CompileError {
  // Faults in what the caller built or passed.
  struct Graph {
    std::string message;
    bool operator==(const Graph&) const = default;
  };
  // SRAM placement failures and failed allocation look-ups.
  struct Memory {
    std::string message;
    bool operator==(const Memory&) const = default;
  };
  // An error of the exchange encoder, wrapped whole.
  struct Exchange {
    ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };

  using Variant = std::variant<Graph, Memory, Exchange>;

  CompileError(Graph e) : value(std::move(e)) {}     // NOLINT: implicit by design
  CompileError(Memory e) : value(std::move(e)) {}    // NOLINT
  CompileError(Exchange e) : value(std::move(e)) {}  // NOLINT
  // The conversion from ExchangeError: wrapped whole, no text added.
  CompileError(ExchangeError e) : value(Exchange{e}) {}  // NOLINT

  // A Graph error with this text.
  static CompileError graph(std::string message) { return Graph{std::move(message)}; }
  // A Memory error with this text.
  static CompileError memory(std::string message) { return Memory{std::move(message)}; }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // The text of a Graph or Memory error; empty for Exchange.
  std::string_view message() const;

  bool operator==(const CompileError&) const = default;

  Variant value;
};

std::ostream& operator<<(std::ostream& os, const CompileError& error);

}  // namespace zem::compiler

template <>
struct fmt::formatter<zem::compiler::CompileError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const zem::compiler::CompileError& error,
                                       fmt::format_context& ctx) const;
};
