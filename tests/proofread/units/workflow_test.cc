// The seed generator's draws and the world box of an image block.
#include <gtest/gtest.h>

#include <limits>

#include "proofread/cube-box.hh"
#include "proofread/seed-generator.hh"

namespace {

using tulk::proofread::seed_generator;
using tulk::proofread::world_box;

TEST(SeedGenerator, DrawsTheMinimalStandardSequence) {
  struct row {
    std::uint64_t state;
    std::uint32_t first, second;
  };
  // 48271^2 mod (2^31 - 1) = 182605794; 2147483646 = -1 draws -48271.
  for (const row r : {row{1, 48271, 182605794}, row{2147483646, 2147483647u - 48271, 2147483647u - 182605794},
                      row{44488, 2147483647u - 3399, 0}}) {
    seed_generator g(r.state);
    const std::uint32_t a = g.next();
    // Against the plain 64-bit product, for every row.
    EXPECT_EQ(a, std::uint64_t{48271} * (r.state % 2147483647) % 2147483647) << r.state;
    if (r.first) {
      EXPECT_EQ(a, r.first) << r.state;
    }
    const std::uint32_t b = g.next();
    EXPECT_EQ(b, std::uint64_t{48271} * a % 2147483647) << r.state;
    if (r.second) {
      EXPECT_EQ(b, r.second) << r.state;
    }
    EXPECT_EQ(g.state(), b);
  }
}

TEST(SeedGenerator, ZeroAndMultiplesOfTheModulusSeedWithOne) {
  for (const std::uint64_t s : {std::uint64_t{0}, std::uint64_t{2147483647}, std::uint64_t{2} * 2147483647})
    EXPECT_EQ(seed_generator(s).state(), 1u) << s;
  EXPECT_EQ(seed_generator::from_time(0).next(), 48271u);
  // The calendar time is cut to 32 bits first.
  EXPECT_EQ(seed_generator::from_time(std::time_t{0x100000001}).state(), 1u);
}

TEST(SeedGenerator, StaysInRangeOverALongRun) {
  seed_generator g(123456789);
  for (int i = 0; i < 100000; ++i) {
    const std::uint32_t x = g.next();
    ASSERT_GE(x, 1u);
    ASSERT_LE(x, 2147483646u);
  }
}

struct BoxRow {
  const char* name;
  std::array<unsigned, 6> bounds;
  tulk::affine_xform xform;
  world_box box;
};

tulk::affine_xform xform(std::array<double, 3> origin, std::array<double, 9> direction) {
  tulk::affine_xform x;
  x.origin = origin;
  x.direction = direction;
  return x;
}

TEST(BlockBox, HoldsTheEightCornersInWorldUnits) {
  const BoxRow rows[] = {
      {"identity", {0, 0, 0, 10, 10, 10}, xform({0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}), {0, 0, 0, 10, 10, 10}},
      {"scaled and moved", {128, 0, 64, 384, 256, 128}, xform({10, 20, 30}, {2, 0, 0, 0, 3, 0, 0, 0, 4}),
       {266, 20, 286, 778, 788, 542}},
      // x flipped: the far corner gives the minimum.
      {"mirrored", {0, 0, 0, 10, 20, 30}, xform({100, 0, 0}, {-1, 0, 0, 0, 1, 0, 0, 0, 1}), {90, 0, 0, 100, 20, 30}},
      // Voxel axis x runs along world y and the other way round.
      {"swapped axes", {0, 0, 0, 10, 20, 5}, xform({0, 0, 0}, {0, 1, 0, 1, 0, 0, 0, 0, 1}), {0, 0, 0, 20, 10, 5}},
      // A skewed axis widens the box beyond the corner's own coordinates.
      {"sheared", {0, 0, 0, 10, 10, 10}, xform({0, 0, 0}, {1, 1, 0, 0, 1, 0, 0, 0, 1}), {0, 0, 0, 10, 20, 10}},
  };
  for (const BoxRow& r : rows) EXPECT_EQ(tulk::proofread::block_world_box(r.bounds, r.xform), r.box) << r.name;
}

// The walk's box: only the sides on the image's border move out, by 6
// world units whatever the voxel size, so a node near the image's border
// stays within the walk's reach (it keeps 6 off every side).
TEST(BlockBox, TheWalkBoxReachesPastTheImagesBorderOnly) {
  struct WalkRow {
    const char* name;
    std::array<unsigned, 6> bounds;
    std::array<std::uint32_t, 3> image;
    tulk::affine_xform xform;
    world_box box;
  };
  const auto id = xform({0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  const WalkRow rows[] = {
      {"inside but on the bottom", {32, 32, 0, 96, 96, 32}, {128, 128, 64}, id, {32, 32, -6, 96, 96, 32}},
      {"the whole image", {0, 0, 0, 128, 128, 32}, {128, 128, 32}, id, {-6, -6, -6, 134, 134, 38}},
      {"interior block", {32, 32, 16, 96, 96, 48}, {128, 128, 64}, id, {32, 32, 16, 96, 96, 48}},
      {"scaled voxels", {0, 0, 0, 10, 10, 10}, {10, 20, 10}, xform({0, 0, 0}, {2, 0, 0, 0, 3, 0, 0, 0, 4}),
       {-6, -6, -6, 26, 30, 46}},
      {"mirrored x", {0, 0, 0, 10, 10, 10}, {10, 100, 100}, xform({100, 0, 0}, {-1, 0, 0, 0, 1, 0, 0, 0, 1}),
       {84, -6, -6, 106, 10, 10}},
  };
  for (const WalkRow& r : rows)
    EXPECT_EQ(tulk::proofread::walk_world_box(r.bounds, r.image, r.xform, 6), r.box) << r.name;
}

TEST(BlockBox, TheFilterBoxIsWidenedByThirty) {
  EXPECT_EQ(tulk::proofread::widen_box({0, 0, 0, 10, 10, 10}, 30), (world_box{-30, -30, -30, 40, 40, 40}));
  // No block: the empty box still gives a box around the origin.
  EXPECT_EQ(tulk::proofread::widen_box(tulk::proofread::NO_BLOCK_BOX, 30), (world_box{-30, -30, -30, 29, 30, 30}));
}

}  // namespace
