// The encoder configuration and the one graph the compiler builds itself: a transformer-encoder
// layer made from that configuration.
#pragma once

#include <cstddef>

namespace zem::compiler {

// Dimensions of one encoder layer.
struct EncoderConfig {
  std::size_t sequence = 32;
  std::size_t hidden = 64;
  std::size_t heads = 4;
  std::size_t feed_forward = 256;

  static EncoderConfig default_config() { return EncoderConfig{}; }
};

}  // namespace zem::compiler
