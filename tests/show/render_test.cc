// The renderer in-process on a context without a window (EGL surfaceless):
// a frame of a small tree read back, the screenshot sizes, picking, and
// the colour of an index without a table entry.
#include "show/renderer.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "gl-target.hh"
#include "show-fixture.hh"
#include "show/display-modes.hh"
#include "testutil/egl-context.hh"

namespace {

using namespace show_test;
constexpr int W = 320, H = 240;


// Red, green, blue (0 to 255) of a 30-bit word.
std::array<int, 3> rgb(std::uint32_t w) {
  return {static_cast<int>((w >> 20 & 1023) >> 2), static_cast<int>((w >> 10 & 1023) >> 2),
          static_cast<int>((w & 1023) >> 2)};
}

class Render : public testing::Test {
 protected:
  static void SetUpTestSuite() { have_gl = tulk_test::make_surfaceless_gl_context(); }

  void SetUp() override {
    if (!have_gl) GTEST_SKIP() << "no surfaceless GL 3.3 context";
    target.fb.create(W, H);
  }
  void TearDown() override {
    if (!have_gl) return;
    if (s) s->_gl.deinit();
    target.fb.destroy();
  }

  // The file's tree in "result", drawn by a renderer at W x H.
  void load(const std::string& swc) {
    s = fx.load({swc});
    s->_mode = "result";
    s->_data.DrawBuffers::clear();
    s->load_data_prepare_buffer();
    s->init_opengl(nullptr, 1, W, H);
    s->resize(nullptr, W, H);
    s->_data.loaded = true;
    s->_drawn = std::move(static_cast<tulk::show::DrawBuffers&>(s->_data));
    s->_data.dirty = true;
    s->_center = s->_bbox_center;
    s->_radius = 0.5 * s->_extent * 1.7320508075688772;
    s->_camera_dirty = true;
    s->update_camera();
  }

  tulk::show::Surface frame() { return target.frame(*s, W, H); }

  // The pixel of a world point in the start view, as (x from the left, row
  // from the bottom).
  std::array<int, 2> place(double x, double z) const {
    const double k = W / (std::sqrt(3.0) * s->_extent);
    return {static_cast<int>(std::floor(W / 2.0 + (z - s->_center.z) * k)),
            static_cast<int>(std::floor(H / 2.0 + (x - s->_center.x) * k))};
  }

  static inline bool have_gl = false;
  Loaded fx;
  std::shared_ptr<tulk::show::Session> s;
  GlTarget target;
};

const std::string kTree = "1 2 0 0 0 1 -1\n#Tulk!1@root\n2 2 0 0 10 1 1\n3 2 0 0 20 1 2\n4 3 10 0 10 1 2\n";

TEST_F(Render, FrameShowsTheTreeOnBlack) {
  load(kTree);
  const auto f = frame();
  const auto [x, row] = place(0, 15);
  EXPECT_TRUE(rgb(f.word(x, row))[1] > 150 || rgb(f.word(x, row - 1))[1] > 150);
  EXPECT_EQ(rgb(f.word(5, 5)), (std::array<int, 3>{0, 0, 0}));
  const auto [bx, brow] = place(5, 10);
  // The branch's band lies on a pixel edge: either side may hold it.
  int orange = 0;
  for (int d = -1; d <= 1; ++d) {
    const auto p = rgb(f.word(bx + d, brow));
    orange += p[0] > 150 && p[1] > 70 && p[1] < 180 && p[2] < 70;
  }
  EXPECT_GE(orange, 1);
}

TEST_F(Render, HiddenGraphDrawsNothing) {
  load(kTree);
  s->_hide_graph = true;
  const auto f = frame();
  for (int row = 0; row < H; row += 3)
    for (int x = 0; x < W; x += 3) ASSERT_EQ(f.word(x, row) & 0x3fffffff, 0u) << x << "," << row;
}

TEST_F(Render, ScreenshotSizes) {
  load(kTree);
  frame();
  struct {
    int scale;
    bool raw;
    int w, h;
  } cases[] = {{1, false, W, H}, {2, true, 2 * W, 2 * H}, {2, false, W, H}, {1, true, W, H}};
  for (const auto& c : cases) {
    s->_shot_scale = c.scale;
    tulk::show::Surface got;
    s->request_screenshot(nullptr, c.raw, [&](tulk::show::Surface shot) { got = std::move(shot); });
    const auto before = frame();
    ASSERT_EQ(got.width, c.w) << c.scale << c.raw;
    EXPECT_EQ(got.height, c.h);
    EXPECT_EQ(got.stride % 4, 0);
    // The on-screen frame is the same as without a screenshot.
    const auto after = frame();
    EXPECT_EQ(std::memcmp(before.data.get(), after.data.get(), static_cast<std::size_t>(H * before.stride)), 0);
    // Green where the chain is, at the shot's scale (a reduced shot
    // filters the 2-pixel band into dimmer rows).
    const auto [x, row] = place(0, 15);
    const int k = c.raw ? c.scale : 1;
    bool seen = false;
    for (int d = -2 * k; d <= 2 * k; ++d) seen |= rgb(got.word(k * x, k * row + d))[1] > 100;
    EXPECT_TRUE(seen) << c.scale << c.raw;
  }
}

TEST_F(Render, PickNamesTheNodeUnderThePointer) {
  load(kTree);
  frame();
  tulk::show::FrameView v;
  v.view = s->_mView;
  v.proj = s->_mProj;
  v.pos_offset = s->_pos_offset;
  v.thickness = s->_thickness;
  v.radius = s->_radius;
  v.draw_graph = true;
  v.drawn = &s->_drawn;
  const auto [x, row] = place(0, 20);
  const std::int64_t i = s->_gl.pick(v, x, H - 1 - row);
  ASSERT_GE(i, 0);
  EXPECT_EQ(s->_drawn.ids[static_cast<std::size_t>(i)], 3);
  EXPECT_EQ(s->_gl.pick(v, 20, 20), -1);
  // Within 5 pixels of the edge nothing is named.
  EXPECT_EQ(s->_gl.pick(v, 4, H / 2), -1);
  v.draw_graph = false;
  EXPECT_EQ(s->_gl.pick(v, x, H - 1 - row), -1);
}

TEST_F(Render, IndexWithoutTableEntryIsMagenta) {
  load(kTree);
  // One marker of size 9 at the root with no colour entry.
  tulk::show::DrawBuffers b;
  b.points.push_back({s->_data.nodes.at(1).attr.ipos, 0xffffu | 9u << 16});
  b.ids.push_back(1);
  b.nverts = 1;
  b.colors = {0, 1, 0};
  s->_drawn = std::move(b);
  s->_data.dirty = true;
  const auto f = frame();
  const auto [x, row] = place(0, 0);
  EXPECT_EQ(rgb(f.word(x, row))[0], rgb(f.word(x, row))[2]);
  EXPECT_GT(rgb(f.word(x, row))[0], 150);
  EXPECT_LT(rgb(f.word(x, row))[1], 30);
}

}  // namespace
