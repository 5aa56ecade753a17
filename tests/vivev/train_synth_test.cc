// Synthetic training patches: the curve model, the placements, the tube
// rasterisation and a seeded run of the generator.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "vivev/trace-interfaces.hh"
#include "vivev/train-synth.hh"

namespace {

using namespace tulk::trace;

double norm(const vec3d& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// A straight curve along x through the origin.
void straight(Curve& c, double radius, double intensity) {
  std::array<vec3d, Curve::kCoeffs> control;
  for (std::size_t j = 0; j < control.size(); ++j) control[j] = {-6.0 + 2.0 * static_cast<double>(j), 0, 0};
  c.set(control, radius, intensity);
}

TEST(Curve, EndsAtItsOuterControlPointsAndKeepsItsProfiles) {
  Curve c;
  straight(c, 0.4, 0.9);
  EXPECT_NEAR(c.point_at(-1)[0], -6, 1e-12);
  EXPECT_NEAR(c.point_at(1)[0], 6, 1e-12);
  c.move_to(0.3);
  EXPECT_NEAR(c.point()[1], 0, 1e-12);
  EXPECT_NEAR(c.radius(), 0.4, 1e-12);
  EXPECT_NEAR(c.intensity(), 0.9, 1e-12);
  EXPECT_DOUBLE_EQ(c.t(), 0.3);
  c.shift({0, 1, 2});
  EXPECT_NEAR(c.point_at(0.3)[2], 2, 1e-12);
}

TEST(Curve, GeneratedCurvesStartAndEndOutsideTheGrid) {
  std::mt19937 g(17);
  Curve c;
  for (int n = 0; n < 20; ++n) {
    c.gen(g);
    EXPECT_GE(norm(c.point_at(-1)), 8.2);
    EXPECT_GE(norm(c.point_at(1)), 8.2);
    for (double t : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
      c.move_to(t);
      EXPECT_GT(c.radius(), 0.19);
      EXPECT_LT(c.radius(), 0.81);
      EXPECT_GT(c.intensity(), 0.39);
      EXPECT_LT(c.intensity(), 1.01);
    }
  }
  EXPECT_THROW(c.move_to(1.5), std::runtime_error);
}

TEST(Placement, NearAwayAndCrossing) {
  std::mt19937 g(23);
  Curve a, b;
  for (int n = 0; n < 10; ++n) {
    place_near(a, 1.0, g);
    EXPECT_LE(norm(a.point_at(0)), 1.0);
    place_away(b, 3.0, g);
    for (int i = 0; i <= 400; ++i) ASSERT_GT(norm(b.point_at(-1 + i * 0.005)), 3.0);
    place_crossing(b, a, 0.1, g);
    // b's middle sits within 0.1 of a point of a within 2.5 of the centre.
    EXPECT_LT(norm(b.point_at(0)), 2.6);
  }
}

TEST(DrawTube, FillsTheCellsWithinTheRadius) {
  Curve c;
  straight(c, 0.3, 0.8);
  SynthGrid grid;
  draw_tube(c, grid, 1);
  const int mid = SynthGrid::kCells / 2;  // centre 0.05
  EXPECT_FLOAT_EQ(grid.at(mid, mid, mid, 1).intensity, 0.8f);
  EXPECT_NEAR(grid.at(mid, mid, mid, 1).dist, std::sqrt(2 * 0.05 * 0.05), 0.003);
  EXPECT_FLOAT_EQ(grid.at(mid, mid + 2, mid, 1).intensity, 0.8f);  // 0.25 off the axis
  EXPECT_FLOAT_EQ(grid.at(mid, mid + 3, mid, 1).intensity, 0.0f);  // 0.35 off
  EXPECT_FLOAT_EQ(grid.at(mid, mid, mid, 0).intensity, 0.0f);      // the other slot
  EXPECT_EQ(SynthGrid::cell_of(0.0), 48);
  EXPECT_EQ(SynthGrid::cell_of(-4.8), 0);
}

TEST(GenSamples, SeededPatchesWithLabelsOneToThree) {
  std::valarray<float> patches(5.0f, 3), labels(5.0f, 1);
  std::mt19937 g(31);
  gen_samples(patches, labels, 8, g);
  ASSERT_EQ(patches.size(), 8 * kPatchSize);
  ASSERT_EQ(labels.size(), 8u);
  std::set<float> seen;
  for (std::size_t n = 0; n < 8; ++n) {
    seen.insert(labels[n]);
    EXPECT_TRUE(labels[n] == 1 || labels[n] == 2 || labels[n] == 3);
    double peak = 0;
    for (std::size_t i = 0; i < kPatchSize; ++i) {
      const float v = patches[n * kPatchSize + i];
      ASSERT_TRUE(v >= 0 && v < 1.6f) << v;
      peak = std::max(peak, static_cast<double>(v));
    }
    // A tube through the middle: more than noise alone.
    if (labels[n] > 1) {
      EXPECT_GT(peak, 0.5) << n;
    }
    // No tube comes within 1.5 of the centre of a background patch: its
    // centre voxel is noise alone.
    if (labels[n] == 1) {
      EXPECT_LT(patches[n * kPatchSize + 8 * kPatchSlice + 24 * kPatchRow + 24], 0.5f);
    }
  }
  EXPECT_GE(seen.size(), 2u);
  // The same seed, the same patches.
  std::valarray<float> again, again_labels;
  std::mt19937 g2(31);
  gen_samples(again, again_labels, 8, g2);
  EXPECT_TRUE((again == patches).min());
  EXPECT_TRUE((again_labels == labels).min());
}

}  // namespace
