// tulk::mat4<float>: a 4x4 matrix of the canvas's transforms, 16 floats in
// column-major order (element (row r, column c) at index 4c + r, the
// translation in elements 12, 13, 14), as GL takes it. A plain value.
//
// look_at builds a right-handed view matrix (world to camera) and, on
// request, its inverse (camera to world); eye, center and up are given in
// float or in double. Dot products and the elements of products and
// inverses are accumulated in double and stored as float. Nothing checks
// for degenerate input: an up vector parallel to the viewing direction, or
// the inverse of a singular matrix, gives non-finite elements.
// Plain functions of their arguments: any thread, nothing thrown.
#pragma once

#include <array>
#include <cmath>

#include "corelib/vec3-math.hh"
#include "corelib/vec3.hh"

namespace tulk {

template <class T>
struct mat4 {
  std::array<T, 16> m{};

  constexpr T& operator()(int r, int c) { return m[4 * c + r]; }
  constexpr const T& operator()(int r, int c) const { return m[4 * c + r]; }
  const T* data() const noexcept { return m.data(); }
  friend constexpr bool operator==(const mat4&, const mat4&) = default;

  static constexpr mat4 identity() {
    mat4 r;
    r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1;
    return r;
  }

  static mat4 look_at(const vec3<float>& eye, const vec3<float>& center, const vec3<float>& up,
                      mat4* inverse = nullptr) {
    return look_at_in(eye, center, up, inverse);
  }
  static mat4 look_at(const vec3<double>& eye, const vec3<double>& center, const vec3<double>& up,
                      mat4* inverse = nullptr) {
    return look_at_in(eye, center, up, inverse);
  }

  // This becomes the inverse of a: its adjugate over its determinant.
  mat4& inverse(const mat4& a) {
    mat4 r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const auto sign = (i + j) % 2 == 0 ? 1.0 : -1.0;
        r(j, i) = static_cast<T>(sign * minor_of(a, i, j));
      }
    const T det = a(0, 0) * r(0, 0) + a(1, 0) * r(0, 1) + a(2, 0) * r(0, 2) + a(3, 0) * r(0, 3);
    for (auto& x : r.m) x /= det;
    *this = r;
    return *this;
  }

 private:
  // The 3x3 determinant of a without row i and column j.
  static double minor_of(const mat4& a, int i, int j) {
    std::array<int, 3> rows{}, cols{};
    for (int k = 0, n = 0; k < 4; ++k)
      if (k != i) rows[n++] = k;
    for (int k = 0, n = 0; k < 4; ++k)
      if (k != j) cols[n++] = k;
    auto e = [&](int r, int c) { return static_cast<double>(a(rows[r], cols[c])); };
    return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
           e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
  }

  template <class S>
  static vec3<S> normalised(const vec3<S>& v) {
    return v / static_cast<S>(std::sqrt(dot(v, v)));
  }
  template <class S>
  static double dot_d(const vec3<S>& a, const vec3<S>& b) {
    return static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y + static_cast<double>(a.z) * b.z;
  }

  template <class S>
  static mat4 look_at_in(const vec3<S>& eye, const vec3<S>& center, const vec3<S>& up, mat4* inverse) {
    const auto f = normalised(center - eye);
    const auto u0 = normalised(up);
    const auto s = normalised(cross(f, u0));
    const auto u = cross(s, f);
    mat4 r;
    for (int k = 0; k < 3; ++k) {
      r(0, k) = static_cast<T>(s[k]);
      r(1, k) = static_cast<T>(u[k]);
      r(2, k) = static_cast<T>(-f[k]);
    }
    r(0, 3) = static_cast<T>(-dot_d(s, eye));
    r(1, 3) = static_cast<T>(-dot_d(u, eye));
    r(2, 3) = static_cast<T>(dot_d(f, eye));
    r(3, 3) = 1;
    if (inverse) {
      mat4 v;
      for (int k = 0; k < 3; ++k) {
        v(k, 0) = static_cast<T>(s[k]);
        v(k, 1) = static_cast<T>(u[k]);
        v(k, 2) = static_cast<T>(-f[k]);
        v(k, 3) = static_cast<T>(eye[k]);
      }
      v(3, 3) = 1;
      *inverse = v;
    }
    return r;
  }
};

// The ordinary product a * b.
template <class T>
mat4<T> operator*(const mat4<T>& a, const mat4<T>& b) {
  mat4<T> r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += static_cast<double>(a(i, k)) * b(k, j);
      r(i, j) = static_cast<T>(sum);
    }
  return r;
}

}  // namespace tulk
