// The camera's derived values, the layers' resize tolerance, the gesture
// state machine and the node text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "show-fixture.hh"
#include "show/mouse-gesture.hh"
#include "show/node-markup.hh"

namespace {

using namespace show_test;
using tulk::show::Click;
using tulk::show::MouseState;

// The radius is changed without setting the flag, and _step_base holds a marker value. A
// recomputation would show up in the marker, the view or the thickness.
TEST(UpdateCamera, WithoutTheDirtyFlagNothingChanges) {
  Loaded fx;
  auto s = fx.load({"1 1 0 0 0 1 -1\n"});
  s->_radius = 5;
  s->_step_base = 0.25;
  s->_camera_dirty = false;
  const auto view = s->_mView;
  s->update_camera();
  EXPECT_EQ(s->_mView, view);
  EXPECT_EQ(s->_step_base, 0.25);
  EXPECT_EQ(s->_thickness, 0.0f);
}

TEST(UpdateCamera, StartViewAndOrthographicBox) {
  Loaded fx;
  auto s = fx.load({"1 1 0 0 0 1 -1\n"});
  s->_gl.width = 800;
  s->_gl.height = 400;
  s->_center = {10, 20, 30};
  s->_dir = {0, 1, 0};
  s->_up = {1, 0, 0};
  s->_radius = 4;
  s->_camera_dirty = true;
  s->update_camera();
  EXPECT_FALSE(s->_camera_dirty);
  // Offsets are whole numbers in units of 1/1024, so the centre's x of 10 becomes 10240.
  EXPECT_EQ(s->_pos_offset, (std::array<std::int32_t, 3>{10 * 1024, 20 * 1024, 30 * 1024}));
  EXPECT_FLOAT_EQ(s->_thickness, 4.0f / 800);
  // The radius is half the visible width: 1/4 = 0.25. The window is twice as wide as high, so half
  // the height is 2 and the second scale is 1/2. In the usual OpenGL orthographic matrix the depth
  // values mean near 2 and far 6: -2/(6-2) = -0.5 and -(6+2)/(6-2) = -2.
  EXPECT_FLOAT_EQ(s->_mProj(0, 0), 0.25f);
  EXPECT_FLOAT_EQ(s->_mProj(1, 1), 0.5f);
  EXPECT_FLOAT_EQ(s->_mProj(2, 2), -0.5f);
  EXPECT_FLOAT_EQ(s->_mProj(2, 3), -2.0f);
  const auto id = s->_mProj * s->_mProj_inv;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(id(r, c), r == c ? 1 : 0, 1e-6) << r << "," << c;
  // Looking along -y with +x up: +z is to the right, +x up on the screen.
  auto screen = [&](double x, double y, double z) {
    // Leaves out the translation column, so it maps directions rather than points to screen right
    // and up.
    const auto& v = s->_mView;
    return std::array<double, 2>{v(0, 0) * x + v(0, 1) * y + v(0, 2) * z, v(1, 0) * x + v(1, 1) * y + v(1, 2) * z};
  };
  EXPECT_NEAR(screen(0, 0, 1)[0], 1, 1e-6);
  EXPECT_NEAR(screen(1, 0, 0)[1], 1, 1e-6);
}

// A layer fits if it is no smaller than the wanted size and at most 128 larger: 1024 serves 896
// but not 895.
TEST(LayerSize, ToleranceAndSlack) {
  struct {
    int alloc, size;
    bool fits;
  } cases[] = {{1024, 960, true}, {1024, 1024, true}, {1024, 896, true}, {1024, 895, false}, {1024, 1025, false}};
  for (const auto& c : cases) EXPECT_EQ(tulk::show::layer_fits(c.alloc, c.size), c.fits) << c.alloc << " " << c.size;
  // The slack of 49 to 64 spans sixteen values, so exactly one multiple of 16 qualifies: 1279
  // gives 1328 and 1280 gives 1344. That is well inside the tolerance of 128, so a new layer does
  // not need replacing at once when the size changes a little.
  for (int n : {1, 640, 961, 1279, 1280}) {
    const int a = tulk::show::layer_alloc(n);
    EXPECT_EQ(a % 16, 0);
    EXPECT_GE(a - n, 49);
    EXPECT_LE(a - n, 64);
    EXPECT_TRUE(tulk::show::layer_fits(a, n));
  }
}

// The last three fields matter for presses only; a release passes just the button and position. A
// false single marks a repeated press.
struct gesture_step {
  bool press;
  std::uint32_t button;
  double x, y;
  bool shift = false, control = false, single = true;
};

struct gesture_case {
  const char* name;
  std::vector<gesture_step> steps;
  Click last;
  std::int32_t mode_after;
  // Lets gtest print the case's name instead of its raw bytes.
  friend void PrintTo(const gesture_case& c, std::ostream* os) { *os << c.name; }
};

class Gestures : public testing::TestWithParam<gesture_case> {};

TEST_P(Gestures, ClickAndEndState) {
  MouseState m;
  // Each release overwrites this, so a case compares the result of its final release alone, or
  // none if nothing is released.
  Click last = Click::none;
  for (const auto& s : GetParam().steps) {
    if (s.press)
      m.press(s.button, s.x, s.y, s.shift, s.control, s.single);
    else
      last = m.release(s.button, s.x, s.y);
  }
  EXPECT_EQ(last, GetParam().last);
  EXPECT_EQ(m.mode, GetParam().mode_after);
}

// Moving by (1, 2) is still a click while (3, 0) is a drag, so the limit is not on the sum of both
// distances. Mode 0 is idle; 7 means that a button is still down after the gesture has ended.
// Releasing the starting button can still give its click while another is held, but only the last
// release returns to 0. The names serve as gtest names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Machine, Gestures,
    testing::Values(
        gesture_case{"left_click_picks", {{true, 1, 10, 10}, {false, 1, 11, 12}}, Click::show, 0},
        gesture_case{"left_drag_of_3px_only_turns", {{true, 1, 10, 10}, {false, 1, 13, 10}}, Click::none, 0},
        gesture_case{"shift_left_click_centres", {{true, 1, 5, 5, true}, {false, 1, 5, 5}}, Click::show_center, 0},
        gesture_case{"right_click_menu_line", {{true, 3, 5, 5}, {false, 3, 5, 5}}, Click::menu, 0},
        gesture_case{"shift_right_recentres", {{true, 3, 5, 5, true}, {false, 3, 5, 5}}, Click::recenter, 0},
        gesture_case{"shift_middle_resets_zoom", {{true, 2, 5, 5, true}, {false, 2, 5, 5}}, Click::reset_radius, 0},
        gesture_case{"middle_drag_no_click", {{true, 2, 5, 5}, {false, 2, 5, 5}}, Click::none, 0},
        gesture_case{"control_click_nothing", {{true, 1, 5, 5, false, true}, {false, 1, 5, 5}}, Click::none, 0},
        gesture_case{"repeated_press_within_a_gesture_cancels_it",
                     {{true, 1, 5, 5}, {true, 1, 5, 5, false, false, false}, {false, 1, 5, 5}}, Click::none, 0},
        gesture_case{"second_button_held_then_starting_released",
                     {{true, 1, 5, 5}, {true, 3, 5, 5}, {false, 1, 5, 5}}, Click::show, 7},
        gesture_case{"then_the_other_released", {{true, 1, 5, 5}, {true, 3, 5, 5}, {false, 1, 5, 5}, {false, 3, 5, 5}},
                     Click::none, 0},
        gesture_case{"last_held_not_the_starting_one_ends_idle",
                     {{true, 1, 5, 5}, {true, 3, 5, 5}, {false, 3, 5, 5}, {false, 1, 40, 40}, {false, 1, 40, 40}},
                     Click::none, 0},
        gesture_case{"release_without_press", {{false, 1, 5, 5}}, Click::none, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An unhandled button leads straight to mode 7 but is still counted. The left press raises the
// count to 2, and its release gives no click because button 8 is still down.
TEST(Gestures, OtherButtonsIgnoredUntilAllAreUp) {
  MouseState m;
  m.press(8, 5, 5, false, false, true);
  EXPECT_EQ(m.mode, 7);
  m.press(1, 5, 5, false, false, true);
  EXPECT_EQ(m.press_cnt, 2);
  EXPECT_EQ(m.release(1, 5, 5), Click::none);
  EXPECT_EQ(m.mode, 7);
  EXPECT_EQ(m.release(8, 5, 5), Click::none);
  EXPECT_EQ(m.mode, 0);
}

TEST(NodeText, ChangedNodeShowsBothVersions) {
  Loaded fx;
  // The fields are id, type, x, y, z, radius and parent, with -1 for a root. The note contains
  // markup characters to test the escaping.
  const std::string a = "1 1 0 0 0 1 -1\n2 3 10 0 0 1 1\n#Tulk!2@note=<b>&\n";
  const auto s = fx.load({a}, {"1 1 0 0 0 1 -1\n2 3 10.5 0 0 2 1\n#Tulk!2=00010000\n"});
  // The second block gives the position as a difference, 10.5 - 10 = 0.5, but the radius as the
  // reference's own value, 2.
  EXPECT_EQ(tulk::show::node_markup(s->_data.nodes.at(2)),
            "<span color=\"yellow\">@2</span>\n"
            "(10, 0, 0)\n"
            "t: 3, r: 1\n"
            "  @note=&lt;b&gt;&amp;\n"
            "  /<span>1</span>\n"
            "\n@2 pr\n"
            "(0.5, 0, 0)\n"
            "t: 3, r: 2\n");
  // An unchanged node has one block and no colour. Its link line names its child 2, just as node 2
  // names its parent: links are listed from both ends.
  EXPECT_EQ(tulk::show::node_markup(s->_data.nodes.at(1)), "<span>@1</span>\n(0, 0, 0)\nt: 1, r: 1\n  /<span>2</span>\n");
}

}  // namespace
