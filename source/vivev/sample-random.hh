// The random steps shared by the sample mode, the trainer and the patch
// generator: the shuffle (front to back, each position exchanged with a
// uniformly drawn one at or after it) and uniform numbers from two 32-bit
// draws. The sequence a seed yields is what makes a run reproducible.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tulk::trace {

template <class T>
void shuffle_samples(std::vector<T>& v, std::mt19937& g) {
  if (v.size() < 2) return;
  for (std::size_t p = 0; p + 1 < v.size(); ++p) {
    const auto d = std::uniform_int_distribution<std::uint64_t>(0, v.size() - 1 - p)(g);
    if (d != 0) std::swap(v[p], v[p + d]);
  }
}

// (a + b 2^32) / 2^64 of two draws a, b: uniform in [0, 1).
inline double uniform01(std::mt19937& g) {
  const double a = static_cast<double>(g());
  const double b = static_cast<double>(g());
  return std::min((a + b * 4294967296.0) / 18446744073709551616.0, std::nextafter(1.0, 0.0));
}

}  // namespace tulk::trace
