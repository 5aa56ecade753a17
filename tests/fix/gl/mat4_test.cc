// tulk::mat4 against worked examples (the expected values are worked out by
// hand in the comments), and the colour packing of the canvas.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "fix/gl-color.hh"
#include "fix/mat4.hh"

namespace {

using M = tulk::mat4<float>;
using V = tulk::vec3<float>;
using D = tulk::vec3<double>;

// A matrix written row by row, as on paper.
M rows(const std::array<float, 16>& r) {
  M m;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m(i, j) = r[4 * i + j];
  return m;
}

void expect_near(const M& got, const M& want, float tol = 1e-6f) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(got.m[i], want.m[i], tol) << "element " << i;
}

TEST(Mat4, ColumnMajorLayout) {
  auto m = rows({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  EXPECT_EQ(m.m, (std::array<float, 16>{1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16}));
  EXPECT_EQ(m(0, 3), m.m[12]);
}

TEST(Mat4, LookAtDownTheZAxis) {
  // eye (0,0,5) towards the origin, up y: f = (0,0,-1), s = f x u =
  // (0*0 - (-1)*1, (-1)*0 - 0*0, 0) = (1,0,0), u' = s x f = (0,1,0).
  // Rows s, u', -f; translation (-s.eye, -u'.eye, f.eye) = (0, 0, -5).
  M inv;
  auto view = M::look_at(V{0, 0, 5}, V{0, 0, 0}, V{0, 1, 0}, &inv);
  EXPECT_EQ(view, rows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -5, 0, 0, 0, 1}));
  EXPECT_EQ(inv, rows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1}));
}

TEST(Mat4, LookAtAlongXWithALongUpVector) {
  // eye (3,0,0) towards the origin, up (0,0,2) normalised to (0,0,1):
  // f = (-1,0,0); s = f x u = (0*1 - 0*0, 0*0 - (-1)*1, 0) = (0,1,0);
  // u' = s x f = (1*0 - 0*0, 0*(-1) - 0*0, 0*0 - 1*(-1)) = (0,0,1).
  // Rows: s = (0,1,0), u' = (0,0,1), -f = (1,0,0); translation
  // (-s.eye, -u'.eye, f.eye) = (0, 0, -3). The eye maps to the origin.
  M inv;
  auto view = M::look_at(V{3, 0, 0}, V{0, 0, 0}, V{0, 0, 2}, &inv);
  EXPECT_EQ(view, rows({0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, -3, 0, 0, 0, 1}));
  // Camera to world: columns s, u', -f and the eye.
  EXPECT_EQ(inv, rows({0, 0, 1, 3, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
}

TEST(Mat4, LookAtOffAxisInFloatAndDouble) {
  // eye (1,2,3) towards (4,6,3), up z: f = (3,4,0)/5 = (0.6,0.8,0);
  // s = f x u = (0.8*1 - 0*0, 0*0 - 0.6*1, 0) = (0.8,-0.6,0);
  // u' = s x f = (-0.6*0 - 0*0.8, 0*0.6 - 0.8*0, 0.8*0.8 + 0.6*0.6) = (0,0,1).
  // -s.eye = -(0.8 - 1.2) = 0.4; -u'.eye = -3; f.eye = 0.6 + 1.6 = 2.2.
  const auto want = rows({0.8f, -0.6f, 0, 0.4f, 0, 0, 1, -3, -0.6f, -0.8f, 0, 2.2f, 0, 0, 0, 1});
  M inv_f, inv_d;
  expect_near(M::look_at(V{1, 2, 3}, V{4, 6, 3}, V{0, 0, 1}, &inv_f), want);
  const auto view_d = M::look_at(D{1, 2, 3}, D{4, 6, 3}, D{0, 0, 1}, &inv_d);
  expect_near(view_d, want);
  expect_near(inv_f, inv_d);
  // The inverse undoes the view.
  expect_near(view_d * inv_d, M::identity());
}

TEST(Mat4, LookAtWithUpAlongTheViewIsNotFinite) {
  auto view = M::look_at(V{0, 0, 0}, V{0, 0, 1}, V{0, 0, 3});
  EXPECT_FALSE(std::isfinite(view(0, 0)));
  auto view_d = M::look_at(D{0, 0, 0}, D{0, 0, -1}, D{0, 0, 1});
  EXPECT_FALSE(std::isfinite(view_d(0, 0)));
}

TEST(Mat4, InverseOfScaleAndTranslation) {
  // x -> S x + t with S = diag(2,4,8), t = (1,2,3): the inverse is
  // diag(1/2, 1/4, 1/8) and -S^-1 t = (-1/2, -2/4, -3/8).
  auto m = rows({2, 0, 0, 1, 0, 4, 0, 2, 0, 0, 8, 3, 0, 0, 0, 1});
  M r;
  r.inverse(m);
  EXPECT_EQ(r, rows({0.5f, 0, 0, -0.5f, 0, 0.25f, 0, -0.5f, 0, 0, 0.125f, -0.375f, 0, 0, 0, 1}));
}

TEST(Mat4, InverseOfAShearBlockAndInPlace) {
  // [[1,2],[3,4]]^-1 = 1/(4-6) [[4,-2],[-3,1]] = [[-2,1],[1.5,-0.5]].
  auto m = rows({1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  const auto want = rows({-2, 1, 0, 0, 1.5f, -0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  M r;
  EXPECT_EQ(r.inverse(m), want);
  m.inverse(m);
  EXPECT_EQ(m, want);
}

TEST(Mat4, InverseOfASingularMatrixIsNotFinite) {
  // Rows 0 and 1 are parallel: determinant 0.
  auto m = rows({1, 2, 0, 0, 2, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  M r;
  r.inverse(m);
  bool all_finite = true;
  for (auto x : r.m) all_finite = all_finite && std::isfinite(x);
  EXPECT_FALSE(all_finite);
}

TEST(Mat4, ProductIsOrderedAndColumnMajor) {
  const auto a = rows({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  const auto t = rows({1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1});
  // a * t: a's first three columns, then a * (1,2,3,1):
  // 1+4+9+4 = 18, 5+12+21+8 = 46, 9+20+33+12 = 74, 13+28+45+16 = 102.
  EXPECT_EQ(a * t, rows({1, 2, 3, 18, 5, 6, 7, 46, 9, 10, 11, 74, 13, 14, 15, 102}));
  // t * a: row k of a plus t_k times row 3 of a (13,14,15,16), t = (1,2,3).
  EXPECT_EQ(t * a, rows({14, 16, 18, 20, 31, 34, 37, 40, 48, 52, 56, 60, 13, 14, 15, 16}));
  EXPECT_EQ(a * M::identity(), a);
}

TEST(Colors, UnpackAndPack) {
  const auto v = tulk::gl::color2vec(0x123456);
  EXPECT_FLOAT_EQ(v.x, 18.0f / 255);
  EXPECT_FLOAT_EQ(v.y, 52.0f / 255);
  EXPECT_FLOAT_EQ(v.z, 86.0f / 255);
  // Only the low 24 bits are a colour.
  EXPECT_EQ(tulk::gl::color2vec(0xff123456), v);
  EXPECT_EQ(tulk::gl::vec2color({1, 0.5f, 0}), 0xff8000u);  // 0.5 * 255 + 0.5 = 128
}

TEST(Colors, EveryColourSurvivesTheRoundTrip) {
  // Channels are independent, so each byte value in each channel covers
  // every 24-bit colour.
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned c : {b << 16, b << 8, b, b * 0x010101u, (b << 16) | (255 - b)})
      ASSERT_EQ(tulk::gl::vec2color(tulk::gl::color2vec(c)), c) << std::hex << c;
}

TEST(Colors, ComponentsAboveOneSpillIntoTheNextByte) {
  // blue 2: 2 * 255 + 0.5 -> 510 = 0x1fe, one bit into green.
  EXPECT_EQ(tulk::gl::vec2color({0, 0, 2}), 0x0001feu);
  // red 1.5: 382.5 + 0.5 -> 383 = 0x17f, past the colour's top byte.
  EXPECT_EQ(tulk::gl::vec2color({1.5f, 0, 0}), 0x17f0000u);
}

}  // namespace
