// A plain triple of components, the position argument of the model's
// node attributes.
#pragma once

namespace tulk {

template <class T>
struct vec3 {
  T x{}, y{}, z{};

  constexpr T& operator[](int i) { return i == 0 ? x : i == 1 ? y : z; }
  constexpr const T& operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
  friend constexpr bool operator==(const vec3&, const vec3&) = default;
};

}  // namespace tulk
