#include "zem/compiler/error.hpp"

#include "zem/exchange/debug.hpp"

namespace zem::compiler {

std::string_view CompileError::message() const {
  if (const auto* g = std::get_if<Graph>(&value)) return g->message;
  if (const auto* m = std::get_if<Memory>(&value)) return m->message;
  return {};
}

std::ostream& operator<<(std::ostream& os, const CompileError& error) {
  return os << fmt::format("{}", error);
}

}  // namespace zem::compiler

fmt::format_context::iterator fmt::formatter<zem::compiler::CompileError>::format(
    const zem::compiler::CompileError& error, fmt::format_context& ctx) const {
  using E = zem::compiler::CompileError;
  if (const auto* g = std::get_if<E::Graph>(&error.value)) {
    return fmt::format_to(ctx.out(), "Graph({})", zem::debug::quoted(g->message));
  }
  if (const auto* m = std::get_if<E::Memory>(&error.value)) {
    return fmt::format_to(ctx.out(), "Memory({})", zem::debug::quoted(m->message));
  }
  return fmt::format_to(ctx.out(), "Exchange({})", std::get<E::Exchange>(error.value).error);
}
