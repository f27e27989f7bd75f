// SplitMix: the small fixed generator that the randomized comparisons of the optimised code with
// its literal algorithm draw from, so that every machine runs the same cases.
#pragma once

#include <cstdint>
#include <vector>

namespace zem::test_support {

class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}

  // The next 64 random bits.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, bound); the bound must not be 0.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

  // One of the values, uniformly; the list must not be empty.
  template <typename T>
  const T& pick(const std::vector<T>& values) {
    return values[below(values.size())];
  }

 private:
  std::uint64_t state_;
};

}  // namespace zem::test_support
