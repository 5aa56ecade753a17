// tulk::box_columns: axis-aligned boxes in single precision kept column by
// column (the lower x of every box side by side, then the lower y, ...),
// so that one box is tested against many at a time: a commit checked
// against thousands of others finds the few whose boxes meet its own at
// the cost of a memory scan.
//
// Boxes are numbered from 0 in the order they were added; erase_front
// renumbers the rest from 0. A box is any type with float arrays lo and hi
// of 3; a coordinate that is not a number makes the box meet every other.
//
// Threads: none of its own; the caller guards it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tulk {

class box_columns {
 public:
  std::size_t size() const noexcept { return _c[0].size(); }

  template <class Box>
  void push_back(const Box& b) {
    for (std::size_t k = 0; k < 3; ++k) {
      _c[k].push_back(b.lo[k]);
      _c[3 + k].push_back(b.hi[k]);
    }
  }
  template <class Box>
  void set(std::size_t i, const Box& b) noexcept {
    for (std::size_t k = 0; k < 3; ++k) {
      _c[k][i] = b.lo[k];
      _c[3 + k][i] = b.hi[k];
    }
  }
  template <class Box>
  Box get(std::size_t i) const noexcept {
    Box b;
    for (std::size_t k = 0; k < 3; ++k) {
      b.lo[k] = _c[k][i];
      b.hi[k] = _c[3 + k][i];
    }
    return b;
  }
  void erase_front(std::size_t n) {
    for (auto& c : _c) c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min(n, c.size())));
  }

  // Calls fn(i) for every box i in [from, to) that meets b (their ranges
  // overlap or touch on every axis), from the highest i down, while fn
  // returns true.
  template <class Box, class Fn>
  void for_each_meeting(const Box& b, std::size_t from, std::size_t to, Fn&& fn) const {
    to = std::min(to, size());
    const scan s(*this, b);
    while (to > from) {
      const std::size_t n = std::min(kBlock, to - from);
      const std::size_t start = to - n;
      std::uint32_t meets = n == kBlock ? s.block(start) : s.few(start, n);
      while (meets) {
        const unsigned k = 31u - static_cast<unsigned>(__builtin_clz(meets));
        if (!fn(start + k)) return;
        meets &= ~(std::uint32_t{1} << k);
      }
      to = start;
    }
  }

 private:
  // Four lanes: the vector width every x86-64 and ARMv8 processor has.
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kBlock = 4 * kLanes;
  using lanes_f = float __attribute__((vector_size(kLanes * sizeof(float))));
  using lanes_i = std::int32_t __attribute__((vector_size(kLanes * sizeof(float))));

  // One box against the columns.
  class scan {
   public:
    template <class Box>
    scan(const box_columns& c, const Box& b) noexcept {
      for (std::size_t k = 0; k < 3; ++k) {
        _lo[k] = c._c[k].data();
        _hi[k] = c._c[3 + k].data();
        _blo[k] = b.lo[k];
        _bhi[k] = b.hi[k];
      }
    }

    // Bit k: box start + k meets the box; branch-free, in vector lanes.
    std::uint32_t block(std::size_t start) const noexcept {
      std::uint32_t bits = 0;
      for (std::size_t v = 0; v < kBlock / kLanes; ++v) {
        const std::size_t at = start + v * kLanes;
        lanes_i apart = load(_hi[0], at) < _blo[0];
        for (std::size_t k = 0; k < 3; ++k) {
          if (k) apart |= load(_hi[k], at) < _blo[k];
          apart |= load(_lo[k], at) > _bhi[k];
        }
        bits |= lane_bits(~apart) << (v * kLanes);
      }
      return bits;
    }
    std::uint32_t few(std::size_t start, std::size_t n) const noexcept {
      std::uint32_t bits = 0;
      for (std::size_t i = 0; i < n; ++i) {
        bool apart = false;
        for (std::size_t k = 0; k < 3; ++k) apart |= (_hi[k][start + i] < _blo[k]) | (_lo[k][start + i] > _bhi[k]);
        bits |= (apart ? 0u : 1u) << i;
      }
      return bits;
    }

   private:
    static lanes_f load(const float* column, std::size_t at) noexcept {
      lanes_f v;
      std::memcpy(&v, column + at, sizeof v);
      return v;
    }
    // Bit k: lane k is all ones.
    static std::uint32_t lane_bits(lanes_i m) noexcept {
#if defined(__SSE__)
      return static_cast<std::uint32_t>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
#else
      std::uint32_t bits = 0;
      for (std::size_t k = 0; k < kLanes; ++k) bits |= (m[k] ? 1u : 0u) << k;
      return bits;
#endif
    }

    const float* _lo[3];
    const float* _hi[3];
    float _blo[3], _bhi[3];
  };

  std::array<std::vector<float>, 6> _c;
};

}  // namespace tulk
