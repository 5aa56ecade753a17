// Arithmetic on tulk::vec3: sums, differences, scaling, dot and cross
// products and lengths, for the geometry of reconstructions.
#pragma once

#include <cmath>

#include "corelib/vec3.hh"

namespace tulk {

template <class T>
constexpr vec3<T> operator+(const vec3<T>& a, const vec3<T>& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <class T>
constexpr vec3<T> operator-(const vec3<T>& a, const vec3<T>& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
// T is deduced from both arguments, so the scalar must have exactly the component type: 2.0 * a
// works for doubles, 2 * a does not compile.
template <class T>
constexpr vec3<T> operator*(T s, const vec3<T>& a) {
  return {s * a.x, s * a.y, s * a.z};
}
template <class T>
constexpr vec3<T> operator*(const vec3<T>& a, T s) {
  return s * a;
}
// With an integer T each component truncates toward zero, 7 / 2 giving 3, and s must not be 0.
template <class T>
constexpr vec3<T> operator/(const vec3<T>& a, T s) {
  return {a.x / s, a.y / s, a.z / s};
}

template <class T>
constexpr T dot(const vec3<T>& a, const vec3<T>& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
// The order of the arguments sets the sign: (1, 0, 0) with (0, 1, 0) gives (0, 0, 1), swapped it
// gives (0, 0, -1).
template <class T>
constexpr vec3<T> cross(const vec3<T>& a, const vec3<T>& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// The squared length.
template <class T>
constexpr T norm2(const vec3<T>& a) {
  return dot(a, a);
}
inline double norm(const vec3<double>& a) { return std::sqrt(norm2(a)); }
inline double distance(const vec3<double>& a, const vec3<double>& b) { return norm(a - b); }

}  // namespace tulk
