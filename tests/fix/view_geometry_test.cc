// The canvas's view geometry: the inset's side by canvas size and pixel
// ratio, framebuffer and texture sizes and when textures are kept, the
// zoom limits and their clamp (also for catalog entries with a zero or
// non-finite voxel size), and the projection a view is drawn with.
#include "fix/view-geometry.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace tulk::fix;

TEST(ViewGeometry, InsetSideFollowsTheCanvasInLogicalPixels) {
  struct row {
    int w, h;
    double f;
    int s;
    int logical, device;
  };
  const row rows[] = {
      {2880, 1800, 2, 0, 256, 512}, {2880, 1800, 2, 1, 256, 256}, {1000, 700, 1, 0, 192, 192},
      {600, 400, 1, 0, 128, 128},   {500, 400, 1, 0, 96, 96},     {600, 300, 1, 0, 96, 96},
      {1536, 1050, 1, 0, 384, 384}, {1535, 1050, 1, 0, 256, 256}, {1024, 700, 1, 0, 256, 256},
      {768, 520, 1, 0, 192, 192},   {767, 520, 1, 0, 128, 128},   {300, 200, 1, 0, 96, 96},
      {801, 600, 1, 2, 192, 64},    {1000, 700, 1.5, 0, 128, 192},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(inset_logical_size(r.w, r.h, r.f), r.logical) << r.w << "x" << r.h << " f " << r.f;
    EXPECT_EQ(framebuffer_size(r.w, r.h, r.f, r.s).inset, r.device) << r.w << "x" << r.h << " s " << r.s;
  }
}

TEST(ViewGeometry, FramebuffersAndTheirTextures) {
  const auto a = framebuffer_size(801, 600, 1, 0);
  EXPECT_EQ(a.width, 801);
  EXPECT_EQ(a.height, 600);
  EXPECT_EQ(texture_extent(a.width), 864);
  EXPECT_EQ(texture_extent(a.height), 656);
  // Scale 1 renders at half the resolution, rounded up.
  const auto b = framebuffer_size(801, 600, 1, 1);
  EXPECT_EQ(b.width, 401);
  EXPECT_EQ(b.height, 300);
}

TEST(ViewGeometry, TexturesServeSmallChangesOfTheFramebuffer) {
  // Allocated for 600: 656. Growing by up to 49 or shrinking by up to 64
  // keeps them; a larger step does not.
  const int tex = texture_extent(600);
  struct row {
    int fb;
    bool kept;
  };
  const row rows[] = {{600, true}, {649, true}, {650, true}, {656, true}, {657, false},
                      {536, true}, {528, true}, {527, false}, {100, false}};
  for (const auto& r : rows) EXPECT_EQ(texture_fits(tex, r.fb), r.kept) << r.fb;
  // What "by at most 49 / 64" means for every allocation.
  for (int n = 1; n < 3000; ++n) {
    const int t = texture_extent(n);
    EXPECT_TRUE(texture_fits(t, n + 49)) << n;
    EXPECT_TRUE(texture_fits(t, n - 64)) << n;
  }
}

tulk::cube_info channel(std::array<std::uint32_t, 3> sizes, std::array<double, 3> voxel,
                        std::array<std::uint32_t, 3> cube_sizes = {0, 0, 0}) {
  tulk::cube_info c;
  c.sizes = sizes;
  c.cube_sizes = cube_sizes;
  c.xform.resolution = voxel;
  return c;
}

TEST(ViewGeometry, ZoomIsClampedToTheViewsLimits) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto inf = std::numeric_limits<double>::infinity();
  const auto global = global_zoom_limits(channel({1000, 1000, 1000}, {0.5, 0.5, 0.5}));
  EXPECT_EQ(global.min, 0.5);
  EXPECT_EQ(global.max, 500);
  struct row {
    const char* name;
    double zoom;
    zoom_limits limits;
    double want;
  };
  const row rows[] = {
      {"raised to 20 voxels", 1, global, 10},
      {"lowered to 3 extents", 10000, global, 1500},
      {"inside", 100, global, 100},
      {"NaN zoom", nan, global, 1500},
      {"infinite zoom", inf, global, 1500},
      {"negative zoom", -5, global, 10},
      {"no limits known", 7, {0, 0}, 7},
      {"no limits, zero zoom", 0, {0, 0}, 1},
      {"no limits, NaN zoom", nan, {0, 0}, 1},
      {"only a minimum", 0, {2, 0}, 40},
      {"only a maximum", 1e9, {0, 4}, 12},
  };
  for (const auto& r : rows) EXPECT_EQ(clamp_zoom(r.zoom, r.limits), r.want) << r.name;
}

TEST(ViewGeometry, LimitsSkipZeroAndNonFiniteSizes) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  struct row {
    const char* name;
    tulk::cube_info c;
    zoom_limits global, closeup;
  };
  const row rows[] = {
      {"plain", channel({100, 200, 50}, {1, 0.25, 2}, {32, 32, 16}), {0.25, 100}, {0.25, 96}},
      {"a zero voxel size", channel({100, 200, 50}, {1, 0, 2}, {32, 32, 16}), {1, 100}, {1, 96}},
      {"a NaN voxel size", channel({100, 200, 50}, {nan, 0.5, 2}, {32, 32, 16}), {0.5, 100}, {0.5, 96}},
      {"an empty image", channel({0, 0, 0}, {1, 1, 1}), {1, 0}, {1, 0}},
      {"nothing usable", channel({10, 10, 10}, {0, nan, -1}, {4, 4, 4}), {0, 0}, {0, 0}},
  };
  for (const auto& r : rows) {
    const auto g = global_zoom_limits(r.c), c = closeup_zoom_limits(r.c);
    EXPECT_EQ(g.min, r.global.min) << r.name;
    EXPECT_EQ(g.max, r.global.max) << r.name;
    EXPECT_EQ(c.min, r.closeup.min) << r.name;
    EXPECT_EQ(c.max, r.closeup.max) << r.name;
    // Whatever the entry, a clamped zoom is positive and finite.
    for (double z : {0.0, -1.0, 1e300, nan}) {
      EXPECT_GT(clamp_zoom(z, g), 0) << r.name;
      EXPECT_TRUE(std::isfinite(clamp_zoom(z, c))) << r.name;
    }
  }
}

TEST(ViewGeometry, OrthographicProjectionAndItsInverse) {
  // Zoom 10 over 800 x 400, depth 5 .. 15 in front of the eye.
  const auto p = ortho_projection(10, 800, 400, 5, 15);
  tulk::mat4<float> want;
  want.m[0] = 0.1f;
  want.m[5] = 0.2f;
  want.m[10] = -0.2f;
  want.m[14] = -2;
  want.m[15] = 1;
  EXPECT_EQ(p, want);
  const auto r = ortho_projection_inverse(p, 10, 800, 400);
  const auto id = p * r;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(id.m[i], tulk::mat4<float>::identity().m[i], 1e-6) << i;
  // Clip depth -1 and 1 are the near and far planes, 5 and 15 in front.
  EXPECT_FLOAT_EQ(r.m[10] * -1 + r.m[14], -5);
  EXPECT_FLOAT_EQ(r.m[10] * 1 + r.m[14], -15);
}

TEST(ViewGeometry, DefaultDirectionsLookAlongZWithYDown) {
  // Up (0, -1, 0), eye at -z from the centre: world +x is right on the
  // screen, world +y is down, and world +z is away from the viewer.
  tulk::mat4<float> inv;
  const auto v = tulk::mat4<float>::look_at(tulk::vec3<float>{0, 0, -10}, {0, 0, 0}, {0, -1, 0}, &inv);
  const auto apply = [&](float x, float y, float z) {
    return std::array<float, 3>{v.m[0] * x + v.m[4] * y + v.m[8] * z + v.m[12],
                                v.m[1] * x + v.m[5] * y + v.m[9] * z + v.m[13],
                                v.m[2] * x + v.m[6] * y + v.m[10] * z + v.m[14]};
  };
  EXPECT_GT(apply(1, 0, 0)[0], 0);
  EXPECT_LT(apply(0, 1, 0)[1], 0);
  EXPECT_LT(apply(0, 0, 1)[2], apply(0, 0, 0)[2]);
  EXPECT_FLOAT_EQ(apply(0, 0, 0)[2], -10);
}

}  // namespace

namespace {

TEST(ViewGeometry, TextureMatrixMapsVoxelCornersToTexels) {
  // Voxels of 0.5 x 2 x 1 from origin (10, 20, 30); an 8-bit cube of width
  // 101 has rows of 104 bytes: its texture is 104 wide and mrTex divides
  // by 104, not 101.
  tulk::affine_xform x;
  x.origin = {10, 20, 30};
  x.direction = {0.5, 0, 0, 0, 2, 0, 0, 0, 1};
  ASSERT_TRUE(x.update_direction_inv());
  const std::array<double, 3> size{104, 7, 3};
  const std::array<double, 3> centre{15, 24, 31};  // voxel (10, 2, 1)
  struct row {
    const char* name;
    std::array<double, 3> k;     // the block's first voxel
    std::array<double, 3> q;     // relative to the centre, world units
    std::array<double, 3> want;  // texture coordinates
  };
  const row rows[] = {
      {"the centre", {0, 0, 0}, {0, 0, 0}, {10 / 104.0, 2 / 7.0, 1 / 3.0}},
      {"the image's first corner", {0, 0, 0}, {-5, -4, -1}, {0, 0, 0}},
      {"a block offset", {8, 1, 1}, {0, 0, 0}, {2 / 104.0, 1 / 7.0, 0}},
      {"one voxel on", {0, 0, 0}, {0.5, 2, 1}, {11 / 104.0, 3 / 7.0, 2 / 3.0}},
  };
  for (const auto& r : rows) {
    const auto m = texture_matrix(x, size, centre, r.k);
    for (int i = 0; i < 3; ++i) {
      const double t = m(i, 0) * r.q[0] + m(i, 1) * r.q[1] + m(i, 2) * r.q[2] + m(i, 3);
      EXPECT_NEAR(t, r.want[static_cast<std::size_t>(i)], 1e-6) << r.name << " axis " << i;
    }
    EXPECT_EQ(m(3, 0), 0);
    EXPECT_EQ(m(3, 3), 1);
  }
}

}  // namespace
