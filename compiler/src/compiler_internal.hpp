// Small pieces that several stages of the compiler share but that are no part of its interface:
// the receive window, the log target of its events, a tensor's saturated byte size, and the stream
// operator that forwards to a type's debug print.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zem/compiler/graph.hpp"

namespace zem::compiler {

// The tiles' receive window, where exchanges land: bytes 0x50000 up to 0x58000.
inline constexpr std::uint32_t kReceiveWindowBase = 0x50000;
inline constexpr std::uint32_t kReceiveWindowEnd = 0x58000;

// The target of every event the compiler emits.
inline constexpr std::string_view kLogTarget = "zem_compiler";

// The byte size of a tensor, saturated where the element count or the bytes would leave the
// machine word, so that a huge tensor never looks small.
std::size_t saturating_bytes(const Tensor& tensor);

}  // namespace zem::compiler

// Defines operator<< for a type by printing its fmt debug print, so that test failures show it.
#define ZEM_STREAM_VIA_FMT(Type)                                  \
  std::ostream& operator<<(std::ostream& os, const Type& value) { \
    return os << fmt::format("{}", value);                        \
  }
