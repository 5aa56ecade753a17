// The image layer in-process on a context without a window (EGL
// surfaceless): the block maxima that rays step over, the same picture
// with and without stepping over blocks, and reversed contrast limits.
#include "show/volume-blocks.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gl-target.hh"
#include "show-fixture.hh"
#include "show/image-arrival.hh"
#include "show/renderer.hh"
#include "corelib/vec3-math.hh"
#include "testutil/egl-context.hh"

namespace {

using namespace show_test;
constexpr int W = 320, H = 240;

template <class T>
T& at(const tulk::cube& c, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return reinterpret_cast<T*>(c.data() + z * c.zstride() + y * c.ystride())[x];
}

// Each block value against the brute-force maximum over the block and a
// one-texel margin; the row padding counts as texels.
template <class T>
void expect_block_maxima(const tulk::cube& c, unsigned edge) {
  const tulk::cube b = tulk::show::block_maxima(c, edge);
  ASSERT_TRUE(b);
  ASSERT_EQ(b.type(), c.type());
  const std::array<std::uint32_t, 3> n{static_cast<std::uint32_t>(c.ystride() / sizeof(T)), c.sizes()[1],
                                       c.sizes()[2]};
  for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(b.sizes()[k], (n[k] + edge - 1) / edge) << k;
  for (std::uint32_t bz = 0; bz < b.sizes()[2]; ++bz)
    for (std::uint32_t by = 0; by < b.sizes()[1]; ++by)
      for (std::uint32_t bx = 0; bx < b.sizes()[0]; ++bx) {
        T want = std::numeric_limits<T>::lowest();
        const auto lo = [&](std::uint32_t i) { return i * edge == 0 ? 0 : i * edge - 1; };
        const auto hi = [&](std::uint32_t i, std::size_t k) { return std::min<std::uint32_t>(n[k], i * edge + edge + 1); };
        for (std::uint32_t z = lo(bz); z < hi(bz, 2); ++z)
          for (std::uint32_t y = lo(by); y < hi(by, 1); ++y)
            for (std::uint32_t x = lo(bx); x < hi(bx, 0); ++x) {
              T v = at<T>(c, x, y, z);
              if constexpr (std::is_floating_point_v<T>)
                if (std::isnan(v)) v = std::numeric_limits<T>::infinity();
              want = std::max(want, v);
            }
        ASSERT_EQ(at<T>(b, bx, by, bz), want) << bx << "," << by << "," << bz;
      }
}

template <class T>
tulk::cube random_cube(tulk::cube_type type, std::array<std::uint32_t, 3> sizes, unsigned seed) {
  tulk::cube c(type, sizes);
  std::mt19937 gen(seed);
  const std::uint32_t row = static_cast<std::uint32_t>(c.ystride() / sizeof(T));
  for (std::uint32_t z = 0; z < sizes[2]; ++z)
    for (std::uint32_t y = 0; y < sizes[1]; ++y)
      for (std::uint32_t x = 0; x < row; ++x) at<T>(c, x, y, z) = static_cast<T>(gen() % 250);
  return c;
}

TEST(VolumeBlocks, EachBlockBoundsItsTexelsAndAMargin) {
  // Sizes not a multiple of the edge; 8-bit rows of 13 texels are padded
  // to 16, which count.
  expect_block_maxima<std::uint8_t>(random_cube<std::uint8_t>(tulk::cube_type::u8, {13, 9, 7}, 1), 4);
  expect_block_maxima<std::uint16_t>(random_cube<std::uint16_t>(tulk::cube_type::u16, {16, 16, 16}, 2), 8);
  tulk::cube f = random_cube<float>(tulk::cube_type::f32, {10, 6, 5}, 3);
  at<float>(f, 3, 2, 1) = std::numeric_limits<float>::quiet_NaN();  // never stepped over
  expect_block_maxima<float>(f, 4);
  EXPECT_EQ(at<float>(tulk::show::block_maxima(f, 4), 0, 0, 0), std::numeric_limits<float>::infinity());
  // One block per axis for an edge beyond the sizes.
  EXPECT_EQ(tulk::show::block_maxima(f, 64).sizes(), (std::array<std::uint32_t, 3>{1, 1, 1}));
  // Types the texture does not take have none.
  EXPECT_FALSE(tulk::show::block_maxima(tulk::cube(tulk::cube_type::i16, {4, 4, 4}), 4));
  EXPECT_FALSE(tulk::show::block_maxima(tulk::cube(), 4));
}


// A 16-bit image over the data's bounds, shown alone (graph hidden).
class ImageLayer : public testing::Test {
 protected:
  static void SetUpTestSuite() { have_gl = tulk_test::make_surfaceless_gl_context(); }

  void SetUp() override {
    if (!have_gl) GTEST_SKIP() << "no surfaceless GL 3.3 context";
    target.fb.create(W, H);
    s = fx.load({"1 2 0 0 0 1 -1\n#Tulk!1@root\n2 2 0 0 20 1 1\n3 3 20 20 10 1 2\n"});
    s->_hide_graph = true;
    s->init_opengl(nullptr, 1, W, H);
    s->resize(nullptr, W, H);
    s->_center = s->_bbox_center;
    s->_radius = 0.5 * s->_extent * 1.7320508075688772;
  }
  void TearDown() override {
    if (!have_gl) return;
    s->_gl.deinit();
    target.fb.destroy();
  }

  // Shows the cube, its voxels spread over the data's bounding cube.
  void show(tulk::cube c) {
    tulk::cube_info info;
    info.sizes = c.sizes();
    info.range = {0, 1};
    for (std::size_t k = 0; k < 3; ++k) {
      info.xform.direction[4 * k] = s->_extent / c.sizes()[k];
      info.xform.origin[k] = s->_bbox_center[k] - 0.5 * s->_extent;
    }
    info.xform.update_direction_inv();
    info.xform.update_resolution();
    s->_cube_infos = {info};
    s->_cube_whole = std::move(c);
    s->_cube_whole_chan = 1;
    s->_cur_chan = 1;
    s->_image_dirty = true;
    s->_camera_dirty = true;
    s->update_camera();
  }

  void look(tulk::vec3<double> dir) {
    const double n = std::sqrt(dot(dir, dir));
    s->_dir = dir / n;
    tulk::vec3<double> up{1, 0, 0};
    up = up - dot(up, s->_dir) * s->_dir;
    if (dot(up, up) < 1e-6) up = {0, 0, 1};
    s->_up = up / std::sqrt(dot(up, up));
    s->_camera_dirty = true;
    s->update_camera();
  }

  tulk::show::Surface frame() { return target.frame(*s, W, H); }

  static int grey(const tulk::show::Surface& f, int x, int row) { return static_cast<int>((f.word(x, row) & 1023) >> 2); }

  static inline bool have_gl = false;
  Loaded fx;
  std::shared_ptr<tulk::show::Session> s;
  GlTarget target;
};

// A dim noisy background, a dimmer box, bright specks and a bright bar:
// rays that meet their maximum early, late or never above black.
tulk::cube scene() {
  const std::array<std::uint32_t, 3> n{37, 29, 23};
  tulk::cube c(tulk::cube_type::u16, n);
  std::mt19937 gen(7);
  const auto row = static_cast<std::uint32_t>(c.ystride() / 2);
  for (std::uint32_t z = 0; z < n[2]; ++z)
    for (std::uint32_t y = 0; y < n[1]; ++y)
      for (std::uint32_t x = 0; x < row; ++x) {
        std::uint32_t v = gen() % 6000;
        if (x >= 5 && x < 15 && y >= 4 && y < 20 && z >= 3 && z < 12) v = 30000 + gen() % 4000;
        if (x == 25 && z > 5 && z < 18) v = 60000;
        if (gen() % 400 == 0) v = 20000 + gen() % 45000;
        at<std::uint16_t>(c, x, y, z) = static_cast<std::uint16_t>(v);
      }
  return c;
}

TEST_F(ImageLayer, SteppingOverBlocksKeepsThePicture) {
  show(scene());
  // Beside the axes, rays that hardly move along one: they never leave a
  // block on it, or leave it only far away.
  const tulk::vec3<double> views[] = {{0, 1, 0},    {1, 0, 0},    {0, 0, 1}, {1, 2, 3}, {-2, 0.5, 1},
                                      {1e-8, 1, 0}, {1, 1e-6, 0}, {0, -3e-7, -1}};
  const std::array<double, 2> contrasts[] = {{0, 1}, {0.2, 0.6}, {0.6, 0.2}, {0.4, 0.4}, {0.0, 0.05}};
  for (const auto& dir : views) {
    look(dir);
    for (const auto& xf : contrasts) {
      s->_xfunc = xf;
      s->_gl.skip_blocks = false;
      const auto every = frame();
      s->_gl.skip_blocks = true;
      const auto stepped = frame();
      int lit = 0, dark = 0, off = 0;
      for (int row = 0; row < H; ++row)
        for (int x = 0; x < W; ++x) {
          const int a = grey(every, x, row), b = grey(stepped, x, row);
          lit += a > 150;
          dark += a < 50;
          // Rounding of the filter's arithmetic at most.
          off += std::abs(a - b) > 1;
        }
      const std::string what = std::to_string(dir.x) + "," + std::to_string(dir.y) + "," + std::to_string(dir.z) +
                               " contrast " + std::to_string(xf[0]) + ":" + std::to_string(xf[1]);
      EXPECT_EQ(off, 0) << what;
      EXPECT_GT(lit, 20) << what;
      EXPECT_GT(dark, 100) << what;
    }
  }
}

// The scene in float voxels, with a few that are not a number: blocks
// that hold one are never stepped over.
tulk::cube nan_specks() {
  const tulk::cube u = scene();
  tulk::cube c(tulk::cube_type::f32, u.sizes());
  const auto n = u.sizes();
  for (std::uint32_t z = 0; z < n[2]; ++z)
    for (std::uint32_t y = 0; y < n[1]; ++y)
      for (std::uint32_t x = 0; x < n[0]; ++x)
        at<float>(c, x, y, z) = (x * 7 + y * 3 + z) % 97 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                               : at<std::uint16_t>(u, x, y, z) / 65535.0f;
  return c;
}

// Slabs across y that a ray along it meets one after the other: a dim
// ramp rising towards a bright slab (the brightest block last on rays one
// way, first the other way), two slabs of the same maximum, and values
// that all stay below black; the scene above, in 16-bit and in float
// voxels, some not a number. Every pixel is the same as with every sample
// taken, exactly.
TEST_F(ImageLayer, SteppingOverBlocksKeepsEveryPixelOfSlabsMetInTurn) {
  const std::array<std::uint32_t, 3> n{16, 24, 16};
  const auto slabs = [&](auto voxel) {
    tulk::cube c(tulk::cube_type::u16, n);
    for (std::uint32_t z = 0; z < n[2]; ++z)
      for (std::uint32_t y = 0; y < n[1]; ++y)
        for (std::uint32_t x = 0; x < n[0]; ++x) at<std::uint16_t>(c, x, y, z) = voxel(y);
    return c;
  };
  const auto rising = [](std::uint32_t y) { return static_cast<std::uint16_t>(y >= 20 && y < 22 ? 60000 : 2000 + y * 1500); };
  const auto twins = [](std::uint32_t y) {
    return static_cast<std::uint16_t>((y >= 3 && y < 5) || (y >= 17 && y < 19) ? 40000 : 10000);
  };
  struct Case {
    const char* what;
    tulk::cube cube;
    std::array<double, 2> contrast;
    int centre;  // grey of the centre pixel on rays along y; -1: lit, not white; -2: any
  };
  const Case cases[] = {
      {"brightest last or first", slabs(rising), {0, 1}, -1},
      {"two equal maxima", slabs(twins), {0, 1}, -1},
      {"white in the first block taken", slabs(rising), {0.1, 0.5}, 255},
      {"white before the limits meet", slabs(rising), {0.6, 0.2}, 255},
      {"nothing at or above black", slabs(rising), {0.95, 1}, 0},
      // Block maxima well above what many rays sample in the block.
      {"noise, specks and a bar", scene(), {0, 1}, -2},
      {"the same, noise below black", scene(), {0.2, 0.6}, -2},
      {"float voxels, some not a number", nan_specks(), {0, 1}, -2},
  };
  const tulk::vec3<double> views[] = {{0, 1, 0}, {0, -1, 0}, {1, 2, 3}, {-1, -2, -3}};
  for (const Case& c : cases) {
    show(c.cube);
    s->_xfunc = c.contrast;
    for (std::size_t v = 0; v < std::size(views); ++v) {
      look(views[v]);
      s->_gl.skip_blocks = false;
      const auto every = frame();
      s->_gl.skip_blocks = true;
      const auto stepped = frame();
      const std::string what = std::string(c.what) + ", view " + std::to_string(v);
      int off = 0;
      for (int row = 0; row < H; ++row)
        for (int x = 0; x < W; ++x) off += every.word(x, row) != stepped.word(x, row);
      EXPECT_EQ(off, 0) << what;
      if (v > 1 || c.centre == -2) continue;
      const int centre = grey(stepped, W / 2, H / 2);
      if (c.centre >= 0)
        EXPECT_EQ(centre, c.centre) << what;
      else
        EXPECT_TRUE(centre > 50 && centre < 255) << what << ": " << centre;
    }
  }
}

TEST_F(ImageLayer, ReversedLimitsShowEveryRayReachingTheLowerOneWhite) {
  // Along y: a slab between the limits, a bright one, the same slab again;
  // a ray meets a value above the upper limit before the bright one.
  const std::array<std::uint32_t, 3> n{8, 24, 8};
  tulk::cube c(tulk::cube_type::u16, n);
  for (std::uint32_t z = 0; z < n[2]; ++z)
    for (std::uint32_t y = 0; y < n[1]; ++y)
      for (std::uint32_t x = 0; x < n[0]; ++x) at<std::uint16_t>(c, x, y, z) = y >= 10 && y < 14 ? 52000 : 26000;
  show(std::move(c));
  look({0, 1, 0});
  for (bool skip : {false, true}) {
    s->_gl.skip_blocks = skip;
    s->_xfunc = {0.6, 0.2};  // white from 0.6 of the range on
    auto f = frame();
    EXPECT_EQ(grey(f, W / 2, H / 2), 255) << skip;
    s->_xfunc = {0.9, 0.2};  // nothing reaches the lower limit
    f = frame();
    EXPECT_EQ(grey(f, W / 2, H / 2), 0) << skip;
  }
}

// Pixels whose grey differs by more than the filter's rounding, and lit
// pixels of a frame.
int pixels_off(const tulk::show::Surface& a, const tulk::show::Surface& b) {
  const auto grey = [](const tulk::show::Surface& f, int x, int row) {
    return static_cast<int>((f.word(x, row) & 1023) >> 2);
  };
  int off = 0;
  for (int row = 0; row < H; ++row)
    for (int x = 0; x < W; ++x) off += std::abs(grey(a, x, row) - grey(b, x, row)) > 1;
  return off;
}
int pixels_lit(const tulk::show::Surface& f) {
  int lit = 0;
  for (int row = 0; row < H; ++row)
    for (int x = 0; x < W; ++x) lit += ((f.word(x, row) & 1023) >> 2) > 150;
  return lit;
}

// A cube that arrives from the pool brings its block maxima and frames
// step over blocks by those; all-zero maxima (every block skipped, a black
// frame) show they are taken, not made again. A cube set without maxima,
// or beside maxima made from other voxels, gets them made at upload.
TEST_F(ImageLayer, MaximaMadeOnThePoolArriveWithTheirCube) {
  const tulk::cube c = scene();
  show(c);
  look({1, 2, 3});
  s->_gl.skip_blocks = false;
  const auto every = frame();
  ASSERT_GT(pixels_lit(every), 20);
  s->_gl.skip_blocks = true;

  std::vector<tulk::show::ArrivedCube> batch(1);
  batch[0].channel = 1;
  batch[0].image = c;
  tulk::show::make_block_maxima(batch);
  const tulk::cube want = tulk::show::block_maxima(c, tulk::show::Renderer::BLOCK_EDGE);
  ASSERT_TRUE(batch[0].maxima);
  ASSERT_EQ(batch[0].maxima.sizes(), want.sizes());
  EXPECT_EQ(std::memcmp(batch[0].maxima.data(), want.data(), want.zstride() * want.sizes()[2]), 0);
  const char* made = batch[0].maxima.data();
  EXPECT_TRUE(s->install_cubes(batch));
  EXPECT_EQ(s->current_cube()->data(), c.data());
  EXPECT_EQ(s->current_maxima().data(), made);
  EXPECT_EQ(pixels_off(every, frame()), 0);

  std::vector<tulk::show::ArrivedCube> zeros(1);
  zeros[0].channel = 1;
  zeros[0].image = c;
  zeros[0].maxima = tulk::cube(want.type(), want.sizes());
  std::memset(zeros[0].maxima.data(), 0, want.zstride() * want.sizes()[2]);
  s->install_cubes(zeros);
  EXPECT_EQ(pixels_lit(frame()), 0);

  // The same voxels in another block: the zero maxima are not its own.
  s->_cube_whole = scene();
  s->_image_dirty = true;
  EXPECT_FALSE(s->current_maxima());
  EXPECT_EQ(pixels_off(every, frame()), 0);
}

}  // namespace
