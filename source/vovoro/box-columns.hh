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
#include <cstring>
#include <vector>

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
    while (to > from) {
      const std::size_t n = std::min(kBlock, to - from);
      const std::size_t start = to - n;
      unsigned meets = n == kBlock ? meeting_block(b, start) : meeting_few(b, start, n);
      while (meets) {
        const unsigned k = 31u - static_cast<unsigned>(__builtin_clz(meets));
        if (!fn(start + k)) return;
        meets &= ~(1u << k);
      }
      to = start;
    }
  }

 private:
  // Four lanes: the vector width every x86-64 and ARMv8 processor has.
  static constexpr std::size_t kBlock = 4;
  using lanes_f = float __attribute__((vector_size(kBlock * sizeof(float))));
  using lanes_i = int __attribute__((vector_size(kBlock * sizeof(float))));

  lanes_f load(std::size_t column, std::size_t at) const noexcept {
    lanes_f v;
    std::memcpy(&v, _c[column].data() + at, sizeof v);
    return v;
  }

  // Bit k: box start + k meets b. Branch-free, in vector lanes where the
  // processor has them.
  template <class Box>
  unsigned meeting_block(const Box& b, std::size_t start) const noexcept {
    lanes_i apart = lanes_i{} != lanes_i{};
    for (std::size_t k = 0; k < 3; ++k) {
      apart |= load(3 + k, start) < b.lo[k];
      apart |= load(k, start) > b.hi[k];
    }
    unsigned bits = 0;
    for (std::size_t k = 0; k < kBlock; ++k) bits |= (apart[k] == 0 ? 1u : 0u) << k;
    return bits;
  }
  template <class Box>
  unsigned meeting_few(const Box& b, std::size_t start, std::size_t n) const noexcept {
    unsigned bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bool apart = false;
      for (std::size_t k = 0; k < 3; ++k)
        apart |= (_c[3 + k][start + i] < b.lo[k]) | (_c[k][start + i] > b.hi[k]);
      bits |= (apart ? 0u : 1u) << i;
    }
    return bits;
  }

  std::array<std::vector<float>, 6> _c;
};

}  // namespace tulk
