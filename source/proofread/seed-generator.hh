// seed_generator: the draws that pick a proofreading seed, the minimal
// standard generator x' = 48271 x mod (2^31 - 1) in Schrage's form (no
// 64-bit product), so a run is reproducible from its first state.
//
//   seed_generator g = seed_generator::from_time(std::time(nullptr));
//   const std::uint32_t draw = g.next();   // 1 .. 2147483646
//
// A plain value; one owner, no threads. No errors: every state maps into
// 1 .. 2147483646.
#pragma once

#include <cstdint>
#include <ctime>

namespace tulk::proofread {

class seed_generator {
 public:
  static constexpr std::uint32_t MODULUS = 2147483647;

  // A state of 0 (or a multiple of the modulus) becomes 1.
  explicit constexpr seed_generator(std::uint64_t state) noexcept
      : _x(static_cast<std::uint32_t>(state % MODULUS)) {
    if (_x == 0) _x = 1;
  }
  // From the calendar time in seconds, cut to 32 bits.
  static seed_generator from_time(std::time_t t) noexcept {
    return seed_generator(static_cast<std::uint32_t>(t));
  }

  // Advances once; the new state is the draw.
  constexpr std::uint32_t next() noexcept {
    constexpr std::int32_t a = 48271, q = 44488, r = 3399;  // q = m / a, r = m % a
    const auto x = static_cast<std::int32_t>(_x);
    std::int32_t t = a * (x % q) - r * (x / q);
    if (t < 0) t += static_cast<std::int32_t>(MODULUS);
    _x = static_cast<std::uint32_t>(t);
    return _x;
  }
  constexpr std::uint32_t state() const noexcept { return _x; }

 private:
  std::uint32_t _x;
};

}  // namespace tulk::proofread
