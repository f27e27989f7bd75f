#include "rng.hpp"

namespace zem::selfcheck {
namespace {

constexpr std::uint64_t kIncrement = 0x2d358dccaa6c78a5;
constexpr std::uint64_t kMix = 0x8bb84b93962eacc9;

// The 128-bit product is a compiler extension; the wyrand step and the 64-bit reduction need it.
__extension__ typedef unsigned __int128 u128;

}  // namespace

std::uint64_t Rng::next_u64() {
  state_ += kIncrement;
  const u128 product = static_cast<u128>(state_) * static_cast<u128>(state_ ^ kMix);
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint32_t Rng::next_u32() { return static_cast<std::uint32_t>(next_u64()); }

// Lemire's reduction: the high half of r * n is uniform below n once the draws whose low half
// falls under 2^w mod n are rejected; the modulo is only paid when a rejection is possible.
template <typename Word, typename Wide, typename Draw>
Word lemire_below(Word n, Draw draw) {
  constexpr int kBits = 8 * sizeof(Word);
  Wide m = static_cast<Wide>(draw()) * n;
  auto lo = static_cast<Word>(m);
  if (lo < n) {
    const Word threshold = static_cast<Word>(Word{0} - n) % n;
    while (lo < threshold) {
      m = static_cast<Wide>(draw()) * n;
      lo = static_cast<Word>(m);
    }
  }
  return static_cast<Word>(m >> kBits);
}

std::uint32_t Rng::below_u32(std::uint32_t n) {
  if (n == 0) {
    return next_u32();
  }
  return lemire_below<std::uint32_t, std::uint64_t>(n, [this] { return next_u32(); });
}

std::uint64_t Rng::below_u64(std::uint64_t n) {
  if (n == 0) {
    return next_u64();
  }
  return lemire_below<std::uint64_t, u128>(n, [this] { return next_u64(); });
}

std::uint16_t Rng::u16(std::uint16_t low, std::uint16_t high) {
  if (high <= low) {
    return low;
  }
  return static_cast<std::uint16_t>(low + below_u32(static_cast<std::uint32_t>(high - low)));
}

std::uint32_t Rng::u32_inclusive(std::uint32_t low, std::uint32_t high) {
  if (high < low) {
    return low;
  }
  // The full range wraps the length to 0, which below_u32 takes as one raw draw.
  return low + below_u32(high - low + 1);
}

std::size_t Rng::usize(std::size_t low, std::size_t high) {
  if (high <= low) {
    return low;
  }
  return low + static_cast<std::size_t>(below_u64(high - low));
}

std::size_t Rng::usize_inclusive(std::size_t low, std::size_t high) {
  if (high < low) {
    return low;
  }
  return low + static_cast<std::size_t>(below_u64(high - low + 1));
}

}  // namespace zem::selfcheck
