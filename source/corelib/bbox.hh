// Integer bounds of node positions: six fixed-point coordinates (the unit
// of node_attr::ipos). A plain value; any thread.
#pragma once

#include <array>
#include <cstdint>

namespace tulk {

struct bbox_int {
  // Empty bounds: every minimum 0x7fffffff, every maximum 0x80000000.
  std::array<std::int32_t, 3> min{INT32_MAX, INT32_MAX, INT32_MAX};
  std::array<std::int32_t, 3> max{INT32_MIN, INT32_MIN, INT32_MIN};

  bool empty() const noexcept { return min[0] > max[0] || min[1] > max[1] || min[2] > max[2]; }
  // Widens the bounds to cover p.
  void add(const std::array<std::int32_t, 3>& p) noexcept {
    for (std::size_t i = 0; i < 3; ++i) {
      if (p[i] < min[i]) min[i] = p[i];
      if (p[i] > max[i]) max[i] = p[i];
    }
  }

  friend bool operator==(const bbox_int&, const bbox_int&) = default;
};

}  // namespace tulk
