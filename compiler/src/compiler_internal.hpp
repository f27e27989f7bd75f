// Small pieces that several stages of the compiler share but that are no part of its interface:
// the hash of composite look-up keys, the log target of its events, a tensor's saturated byte size,
// and the stream operator that forwards to a type's debug print.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "zem/compiler/allocation_index.hpp"
#include "zem/compiler/graph.hpp"

namespace zem::compiler {

// Folds one more field into the hash of a composite key: a multiply by the 64-bit golden ratio
// spreads the bits so far before the field is mixed in.
constexpr std::size_t mix_hash(std::size_t hash, std::size_t field) {
  return hash * 0x9E3779B97F4A7C15ull ^ field;
}

struct TensorRegionHash {
  std::size_t operator()(const TensorRegion& region) const noexcept {
    return mix_hash(std::hash<std::size_t>{}(region.tensor.value), region.tile);
  }
};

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
