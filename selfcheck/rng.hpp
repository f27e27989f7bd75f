// The seeded pseudo-random generator that the randomized self-checks draw their cases from: a
// wyrand state with Lemire's nearly divisionless range reduction. The checks' expected cases
// depend on this exact sequence, so every draw and every range reduction is fixed here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::selfcheck {

class Rng {
 public:
  // Returns a generator whose state is the seed; the same seed always gives the same sequence.
  static Rng with_seed(std::uint64_t seed) { return Rng(seed); }

  // Returns the next raw 64-bit value and advances the state by one step.
  std::uint64_t next_u64();
  // Returns the low 32 bits of the next raw 64-bit value.
  std::uint32_t next_u32();

  // Returns a value in [low, high); an empty range (high <= low) returns low and draws nothing.
  std::uint16_t u16(std::uint16_t low, std::uint16_t high);
  // Returns a value in [low, high], both ends included; high < low returns low and draws nothing.
  std::uint32_t u32_inclusive(std::uint32_t low, std::uint32_t high);
  // Returns a value in [low, high); an empty range (high <= low) returns low and draws nothing.
  std::size_t usize(std::size_t low, std::size_t high);
  // Returns a value in [low, high], both ends included; high < low returns low and draws nothing.
  std::size_t usize_inclusive(std::size_t low, std::size_t high);

  // Returns a value below n from one or more 32-bit draws (n = 0 stands for 2^32: one raw draw).
  std::uint32_t below_u32(std::uint32_t n);
  // Returns a value below n from one or more 64-bit draws (n = 0 stands for 2^64: one raw draw).
  std::uint64_t below_u64(std::uint64_t n);

 private:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t state_;
};

}  // namespace zem::selfcheck
