// The encoder configuration and the one graph the compiler builds itself: a transformer-encoder
// layer made from that configuration. The same configuration sizes the reference model, and the
// graph is what the compile pipeline's end-to-end checks compile.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "zem/compiler/error.hpp"
#include "zem/compiler/graph.hpp"

namespace zem::compiler {

// The f32 nearest to 1e-5 (bits 0x3727C5AC): the epsilon of both layer normalisations of the
// encoder layer, in its graph and in the reference evaluation alike.
inline constexpr float kLayerNormEpsilon = 1e-5F;
static_assert(std::bit_cast<std::uint32_t>(kLayerNormEpsilon) == 0x3727C5ACU);

// Dimensions of one encoder layer.
struct EncoderConfig {
  std::size_t sequence = 32;
  std::size_t hidden = 64;
  std::size_t heads = 4;
  std::size_t feed_forward = 256;

  // The default layer: sequence 32, hidden 64, 4 heads, feed-forward 256.
  static EncoderConfig default_config() { return EncoderConfig{}; }
};

// Returns the graph of one pre-normalised encoder layer (22 tensors, 15 operations, output
// "ffn_residual"); fails with "invalid encoder dimensions" when sequence, hidden or heads is 0 or
// hidden is not a multiple of heads.
[[nodiscard]] std::expected<Graph, CompileError> encoder_graph(EncoderConfig config);

}  // namespace zem::compiler
