// The canvas's frames and picks in a real 3.3 core context (Mesa's
// software renderer on a display of its own): a small reconstruction laid
// out so that one world unit is one pixel, probed at known screen points.
// The session draws into the test widget's own framebuffer and makes its
// context current for picks, through the recording adapter's hooks.
#include "fix/session-impl.hh"

#include <QApplication>
#include <QImage>
#include <QOpenGLWidget>
#include <QSurfaceFormat>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/model.hh"
#include "fix/opengl-functions.hh"
#include "fix/resources/resources.hh"
#include "gl/session-canvas.hh"
#include "recording-adapter.hh"

namespace tulk::fix {

// The view state a loaded repository would have: stage Ready, both zooms,
// the current position, and the model's change marked for the canvas.
struct canvas_test_access {
  template <class S>
  static void ready(S& s, double zoom, const Position& cur) {
    s._zoom = {zoom, zoom};
    s._cur_pos = cur;
    s.change_stage(SessionStage::Ready);
    s._state_man.change({s._st_cur_pos, s._st_model});
    s._state_man.apply_changes();
    s.template updateMVPMatrices<0>();
    s.template updateMVPMatrices<1>();
  }
  template <class S>
  static void set_current(S& s, const Position& cur) {
    s._cur_pos = cur;
    s._state_man.change({s._st_cur_pos});
    s._state_man.apply_changes();
  }
  template <class S>
  static void data_only(S& s, bool on) {
    s._data_only = on;
  }
  template <class S>
  static void model_changed(S& s, const std::vector<std::uint32_t>& removed) {
    s.canvas_model_changed(removed);
    s._state_man.apply_changes();
  }
  // Without a catalog the state table leaves the matrices to the caller.
  template <class S>
  static void refresh_matrices(S& s) {
    s.template updateMVPMatrices<0>();
    s.template updateMVPMatrices<1>();
  }
  template <class S>
  static void slice_mode(S& s, bool on) {
    s._slice_mode = on;
  }
  template <class S>
  static void view_mode(S& s, ViewMode m) {
    s._view_mode = m;
    s._edges_dirty = true;
  }
};

}  // namespace tulk::fix

namespace {

using tulk::edge_model;
using tulk::node_attr;
using tulk::node_id;
using tulk::fix::canvas_test_access;
using tulk::fix::OpenGLFunctions;
using tulk::fix::Position;

using adapter = fix_testing::basic_recording_adapter<OpenGLFunctions, tulk::fix::Resources>;
using session_type = tulk::fix::SessionImpl<adapter, OpenGLFunctions>;

using test_canvas = fix_testing::session_canvas<session_type>;

// A point in world units; examined unless told otherwise.
node_attr pt(double x, double y, bool examined = true, double radius = 0) {
  node_attr a(x, y, 0, radius, 3);
  if (examined) a.misc |= tulk::misc_examined;
  return a;
}

// Two neurons. Alpha: root 1 (named) - 2 - branch point 3, from which
// leaves 5 (up, no state), 7 (right, "end", a wide end node, the stretch
// 3-6-7 unexamined) and 9 (down, another state) go out; an open error on
// node 2, a fixed one on node 4. Beta: root 20 (named) - 21 - leaf 22.
tulk::model_state demo_state() {
  tulk::model_state st;
  st.commit_num = 1;
  const auto edge = [&](std::vector<std::uint32_t> ids, std::vector<node_attr> pts) {
    tulk::model_state::edge e;
    for (auto id : ids) e.nodes.push_back(id);
    e.points = std::move(pts);
    st.edges.push_back(std::move(e));
  };
  edge({1, 2, 3}, {pt(-60.5, 0.5), pt(-30.5, 0.5), pt(0.5, 0.5)});
  edge({3, 4, 5}, {pt(0.5, 0.5), pt(0.5, -29.5), pt(0.5, -59.5)});
  edge({3, 6, 7}, {pt(0.5, 0.5), pt(30.5, 0.5, false), pt(60.5, 0.5, true, 40)});
  edge({3, 8, 9}, {pt(0.5, 0.5), pt(0.5, 30.5), pt(0.5, 60.5)});
  edge({20, 21, 22}, {pt(-60.5, 40.5), pt(-45.5, 40.5), pt(-30.5, 40.5)});
  st.props = {{1, "root=Alpha"}, {20, "root=Beta"}, {7, "state=end"}, {9, "state=bogus"},
              {2, "error"},      {4, "error=fixed"}};
  return st;
}

void load(edge_model& m, const tulk::model_state& st) {
  std::stringbuf sb;
  ASSERT_TRUE(st.save(sb));
  std::stringbuf in(sb.str());
  {
    edge_model::loader ld(m);
    ASSERT_NE(ld.init(in), 0u);
  }
  edge_model::updater up(m);
  ASSERT_TRUE(up.apply());
}

struct rgb {
  int r, g, b;
};

class CanvasPaint : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_shared<session_type>(loops);
    window = std::make_unique<fix_testing::recording_window>();
    window->canvas_framebuffer = [this] { return canvas ? canvas->defaultFramebufferObject() : 0u; };
    window->make_current = [this] { canvas->makeCurrent(); };
    window->done_current = [this] { canvas->doneCurrent(); };
    session->constructed(window.get());
    canvas = std::make_unique<test_canvas>(session);
    canvas->resize(200, 200);
    canvas->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));
    QTest::qWait(50);
    ASSERT_TRUE(session->canvas_gl_state().ready) << window->first("ui_critical_error");
    ASSERT_EQ(canvas->devicePixelRatio(), 1);
  }
  // The session goes with the canvas, before the canvas's context: Qt never
  // frees the function records of a GL table that outlives its context.
  void TearDown() override {
    session.reset();
    canvas.reset();
  }
  // Loads the model and opens the view at world (0, 0, 0) on edge `edge_of`'s
  // node 1 (0: on no neuron), one unit a pixel.
  void open(node_id on = 2) {
    load(session->model(), demo_state());
    canvas_test_access::ready(*session, 100, current_at(on));
  }
  Position current_at(node_id n) {
    Position p{0, 0, 0, 0, 1};
    if (n == 0) return p;
    auto rd = session->model().lock_read();
    p.position = rd._nodes.at(n).value();
    return p;
  }
  std::uint32_t edge_of(node_id n) {
    auto rd = session->model().lock_read();
    return rd._nodes.at(n).edge;
  }
  QImage frame() { return canvas->grabFramebuffer(); }
  // The pixel where world (x, y) lands.
  static QPoint at(double x, double y) { return {100 + int(std::floor(x)), 100 + int(std::floor(y))}; }
  static rgb probe(const QImage& img, QPoint p) {
    const QRgb c = img.pixel(p);
    return {qRed(c), qGreen(c), qBlue(c)};
  }
  static bool near(rgb a, rgb b, int tol = 10) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
  }
  static std::string text(rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
  }
  std::set<node_id> selected() const {
    std::set<node_id> s;
    for (const auto& [id, a] : session->node_selection()) s.insert(id);
    return s;
  }

  fix_testing::session_loops loops;
  std::unique_ptr<fix_testing::recording_window> window;
  std::shared_ptr<session_type> session;
  std::unique_ptr<test_canvas> canvas;
};

constexpr rgb yellow{255, 255, 0}, blue{92, 92, 255}, red{255, 0, 0}, dark_red{153, 0, 0}, cyan{0, 255, 255},
    green{0, 255, 0}, black{0, 0, 0};

TEST_F(CanvasPaint, BeforeTheRepositoryOpensTheCanvasIsDarkGreen) {
  const QImage img = frame();
  for (QPoint p : {QPoint(0, 0), QPoint(100, 100), QPoint(199, 199)}) EXPECT_TRUE(near(probe(img, p), {0, 26, 0}, 2));
}

TEST_F(CanvasPaint, MarksAndEdgesTakeTheirColours) {
  open();
  const QImage img = frame();
  // Seven vertices and two error marks, in two edge lists (current
  // neuron, the other one).
  EXPECT_EQ(session->drawn_nodes().size(), 9u);
  EXPECT_EQ(session->edge_lists(), 2u);
  struct row {
    const char* what;
    double x, y;
    rgb colour;
  };
  const row rows[] = {
      {"named root", -60.5, 0.5, cyan},
      {"terminal without state", 0.5, -59.5, yellow},
      {"terminal ended", 60.5, 0.5, blue},
      {"terminal of another state", 0.5, 60.5, red},
      {"branch point", 0.5, 0.5, blue},
      {"open error", -30.5, 0.5, red},
      {"fixed error", 0.5, -29.5, dark_red},
      {"examined edge of the current neuron", -15.5, 0.5, green},
      {"examined edge of another neuron", -53.5, 40.5, blue},
      {"leaf of another neuron", -30.5, 40.5, yellow},
      {"another neuron's root", -60.5, 40.5, cyan},
      {"empty space", 50.5, 50.5, black},
  };
  for (const auto& r : rows) {
    const rgb c = probe(img, at(r.x, r.y));
    EXPECT_TRUE(near(c, r.colour)) << r.what << ": " << text(c);
  }
  // An unexamined stretch is faint red in its middle, never green.
  const rgb faint = probe(img, at(15.5, 0.5));
  EXPECT_LT(faint.r, 60) << text(faint);
  EXPECT_EQ(faint.g, 0) << text(faint);

  // The current position on Beta: its edges turn green, Alpha's blue; the
  // marks keep their colours.
  canvas_test_access::set_current(*session, current_at(21));
  const QImage moved = frame();
  EXPECT_TRUE(near(probe(moved, at(-53.5, 40.5)), green)) << text(probe(moved, at(-53.5, 40.5)));
  EXPECT_TRUE(near(probe(moved, at(-15.5, 0.5)), blue)) << text(probe(moved, at(-15.5, 0.5)));
  EXPECT_TRUE(near(probe(moved, at(0.5, -59.5)), yellow));
}

TEST_F(CanvasPaint, DataOnlyHidesTheReconstruction) {
  open();
  canvas_test_access::data_only(*session, true);
  const QImage img = frame();
  for (QPoint p : {at(-60.5, 0.5), at(-15.5, 0.5), at(0.5, -59.5)}) EXPECT_TRUE(near(probe(img, p), black));
}

// A click's pick: a node mark gives its vertex, an edge's interior the
// nearest node, a node within the end node's radius that end vertex.
TEST_F(CanvasPaint, APickFindsWhatIsUnderThePointer) {
  open();
  frame();
  const std::uint32_t e12 = edge_of(2);
  struct row {
    const char* what;
    double x, y;
    std::uint64_t target;
  };
  const row rows[] = {
      {"leaf mark", 0.5, -59.5, edge_model::position::of_vertex(5).value()},
      {"edge interior", -20.5, 0.5, edge_model::position::on_edge(e12, 1).value()},
      {"beside the wide end node", 40.5, 0.5, edge_model::position::of_vertex(7).value()},
  };
  for (const auto& r : rows) {
    Position p;
    const QPoint q = at(r.x, r.y);
    ASSERT_TRUE(session->pickPoint(q.x(), q.y(), p)) << r.what;
    EXPECT_EQ(p.flags, 1u);
    // Through the click, as the user makes it: the target moves there.
    session->canvas_pressed(1, q.x(), q.y(), false, false, false, false);
    session->canvas_released(0, q.x(), q.y());
    EXPECT_EQ(session->target().position, r.target) << r.what << " " << p.position;
    EXPECT_EQ(session->target().flags, 1u);
  }
}

TEST_F(CanvasPaint, AClickOnEmptySpaceShowsARayThenTheRaysMeet) {
  open();
  frame();
  Position p;
  EXPECT_FALSE(session->pickPoint(150, 150, p));
  const auto ray = session->pick_ray();
  float d2 = 0;
  for (int k = 0; k < 3; ++k) d2 += (ray[0][k] - ray[1][k]) * (ray[0][k] - ray[1][k]);
  EXPECT_GT(d2, 1e-5f);
  // The same direction again: the rays are parallel, the ray replaced.
  EXPECT_FALSE(session->pickPoint(150, 150, p));
  const auto first = session->pick_ray();
  // Turn the view with a left drag (no pick at its release), then click
  // where the first ray's middle now shows: the rays' closest point.
  session->canvas_pressed(1, 100, 100, false, false, false, false);
  session->canvas_motion(130, 100);
  session->canvas_released(0, 130, 100);
  canvas_test_access::refresh_matrices(*session);
  const auto& m = session->view_geom().mat[0];
  const tulk::mat4<float> mvp = m.mProj * m.mView;
  float mid[3], ndc[4] = {0, 0, 0, 0};
  for (int k = 0; k < 3; ++k) mid[k] = (first[0][k] + first[1][k]) / 2;
  for (int r = 0; r < 4; ++r)
    ndc[r] = mvp(r, 0) * mid[0] + mvp(r, 1) * mid[1] + mvp(r, 2) * mid[2] + mvp(r, 3);
  const int px = int((ndc[0] / ndc[3] + 1) / 2 * 200), py = int((1 - ndc[1] / ndc[3]) / 2 * 200);
  ASSERT_TRUE(session->pickPoint(px, py, p)) << px << "," << py;
  EXPECT_EQ(p.position, 0u);
  EXPECT_NEAR(p.x / 1024.0, mid[0], 1.5);
  EXPECT_NEAR(p.y / 1024.0, mid[1], 1.5);
  EXPECT_NEAR(p.z / 1024.0, mid[2], 1.5);
  // The ray is used up.
  const auto after = session->pick_ray();
  EXPECT_EQ(after[0], after[1]);
}

TEST_F(CanvasPaint, APickAfterTheEdgeWentIsNoHit) {
  open();
  frame();
  const std::uint32_t beta = edge_of(21);
  {
    edge_model::loader ld(session->model());
    tulk::delta<tulk::del_patch_> d;
    d.nodes = {20, 21, 22};
    ASSERT_TRUE(session->model().load(0, std::move(d)));
  }
  std::vector<std::uint32_t> removed;
  {
    edge_model::updater up(session->model());
    ASSERT_TRUE(up.apply());
    removed = up._removed_edges;
  }
  ASSERT_NE(std::find(removed.begin(), removed.end(), beta), removed.end());
  canvas_test_access::model_changed(*session, removed);
  Position p;
  // Where the edge's middle was: no node now, no crash; the ray fallback
  // answers. The end vertices outlive their edge and are still found.
  const QPoint q = at(-45.5, 40.5);
  EXPECT_FALSE(session->pickPoint(q.x(), q.y(), p)) << p.position;
  // The edge is no longer drawn (the click's ray shows at the pointer).
  EXPECT_TRUE(near(probe(frame(), at(-53.5, 40.5)), black));
  const QPoint root = at(-60.5, 40.5);
  ASSERT_TRUE(session->pickPoint(root.x(), root.y(), p));
  EXPECT_EQ(p.position, edge_model::position::of_vertex(20).value());
}

// Alt drag over Alpha's branch point and Beta's leaf: the run holding the
// current node wins, else the larger one; with Shift both.
TEST_F(CanvasPaint, ARectangleSelectsConnectedRuns) {
  open(21);
  frame();
  const QPoint a = at(-50, -65), b = at(5, 45);
  const auto drag = [&](bool shift) {
    session->canvas_pressed(1, a.x(), a.y(), shift, false, true, false);
    session->canvas_motion(b.x(), b.y());
    session->canvas_released(0, b.x(), b.y());
  };
  drag(false);
  auto s = selected();
  EXPECT_TRUE(s.count(21) && s.count(22)) << s.size();
  EXPECT_FALSE(s.count(3));
  canvas_test_access::set_current(*session, current_at(0));
  drag(false);
  s = selected();
  EXPECT_TRUE(s.count(3) && s.count(4) && s.count(5)) << s.size();
  EXPECT_FALSE(s.count(22));
  drag(true);
  s = selected();
  EXPECT_TRUE(s.count(3) && s.count(5) && s.count(22));
  // Nothing outside the rectangle that was not under it: leaf 9 stays out.
  EXPECT_FALSE(s.count(9));
  // An Alt click clears the selection.
  session->canvas_pressed(1, a.x(), a.y(), false, false, true, false);
  session->canvas_released(0, a.x(), a.y());
  EXPECT_TRUE(session->node_selection().empty());
}

// With Alpha raised, the global view drops another neuron's detail: its
// 127-node edge goes, its 128-node edge stays.
TEST_F(CanvasPaint, RaisedNeuronsDropTheShortEdgesOfOthers) {
  auto st = demo_state();
  st.props.emplace_back(2, "raise");
  const auto gamma = [&](std::uint32_t first, int n, auto at) {
    tulk::model_state::edge e;
    e.nodes.push_back(100);
    e.points.push_back(pt(-80.5, -80.5));
    for (int i = 1; i < n; ++i) {
      e.nodes.push_back(first + static_cast<std::uint32_t>(i) - 1);
      e.points.push_back(at(i));
    }
    st.edges.push_back(std::move(e));
  };
  gamma(101, 127, [](int i) { return pt(-80.5 + 0.5 * i, -80.5); });
  gamma(300, 128, [](int i) { return i < 10 ? pt(-80.5, -80.5 + i) : pt(-80.5 + 0.5 * (i - 9), -70.5); });
  st.props.emplace_back(100, "root=Gamma");
  load(session->model(), st);
  canvas_test_access::ready(*session, 100, current_at(2));
  const QImage img = frame();
  EXPECT_TRUE(near(probe(img, at(-40.5, -80.5)), black)) << text(probe(img, at(-40.5, -80.5)));
  EXPECT_TRUE(near(probe(img, at(-40.5, -70.5)), blue)) << text(probe(img, at(-40.5, -70.5)));
  EXPECT_TRUE(near(probe(img, at(-15.5, 0.5)), green));
  EXPECT_TRUE(near(probe(img, at(-80.5, -80.5)), cyan));
}

// A thin edge (width 1: no neuron's) through the current node lies on the
// boundary between the two middle pixel rows when the canvas height is
// even; its capsule, one pixel wide, then has the pixel centres of both
// rows exactly on its rim. One of the rows still draws it all along, in
// the global and in the close-up view (no cubes: nothing else is drawn),
// also at the size where a catalog without its cubes showed it half drawn.
TEST_F(CanvasPaint, AThinEdgeOnAPixelBoundaryIsDrawnAllAlong) {
  tulk::model_state st;
  st.commit_num = 1;
  tulk::model_state::edge e;
  for (std::uint32_t i = 0; i <= 12; ++i) {
    e.nodes.push_back(50 + i);
    e.points.push_back(pt(-60.0 + 10.0 * i, 0.0));
  }
  st.edges.push_back(std::move(e));
  load(session->model(), st);
  // Where the rim meets the pixel centres depends on rounding, so a sweep
  // of sizes and zooms.
  struct view_case {
    int w, h;
    double zoom;  // the view's half width in units
    tulk::fix::ViewMode mode;
    std::string what() const {
      return std::to_string(w) + " x " + std::to_string(h) + ", zoom " + std::to_string(zoom) +
             (mode == tulk::fix::ViewMode::global ? ", global" : ", close-up");
    }
  };
  std::vector<view_case> cases;
  for (const auto& [w, h] : {std::pair{540, 508}, {480, 508}, {200, 200}, {640, 480}, {541, 509}})
    for (const double zoom : {200.0 / 3, 50.0, 86.6025, 100.0, 37.5, 123.4})
      for (const auto mode : {tulk::fix::ViewMode::global, tulk::fix::ViewMode::closeup})
        cases.push_back({w, h, zoom, mode});
  for (const auto& c : cases) {
    canvas->resize(c.w, c.h);
    QTest::qWait(20);
    canvas_test_access::ready(*session, c.zoom, current_at(56));
    canvas_test_access::view_mode(*session, c.mode);
    const QImage img = frame();
    ASSERT_EQ(img.height(), c.h) << c.what();
    const int cx = c.w / 2, lo = (c.h - 1) / 2, hi = c.h / 2;
    // Clear of the end marks (60 units out) and of the current node's ring.
    const int reach = std::min({100, cx - 1, static_cast<int>(60 * c.w / (2 * c.zoom)) - 8});
    std::vector<int> missing;
    for (int x = cx - reach; x <= cx + reach; ++x) {
      if (std::abs(x - cx) < 9) continue;
      const auto drawn = [&](int y) {
        const rgb p = probe(img, {x, y});
        return p.r > 40 && std::abs(p.r - p.g) <= 2 && p.b < 10;
      };
      if (!drawn(lo) && !drawn(hi)) missing.push_back(x - cx);
    }
    EXPECT_EQ(missing, std::vector<int>{}) << c.what();
  }
}

// s = 2: the views render at a third of the size and are blown up by 3
// with nearest filtering, so the frame is made of uniform 3 x 3 blocks
// (counted from the bottom row, where the blit starts).
TEST_F(CanvasPaint, ScaleTwoBlowsTheFrameUpThreeTimes) {
  open();
  session->change_scale(2);
  const QImage img = frame();
  EXPECT_EQ(session->view_geom().fb.width, 67);
  int blocks = 0, coloured = 0;
  for (int by = 0; by + 3 <= 200; by += 3)
    for (int bx = 0; bx + 3 <= 200; bx += 3) {
      const QRgb c = img.pixel(bx, 199 - by);
      bool same = true;
      for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) same = same && img.pixel(bx + dx, 199 - by - dy) == c;
      EXPECT_TRUE(same) << bx << "," << by;
      ++blocks;
      coloured += qRed(c) + qGreen(c) + qBlue(c) > 0;
    }
  EXPECT_EQ(blocks, 66 * 66);
  EXPECT_GT(coloured, 20);
  // The ended leaf's blue mark is still where it was, give or take a block.
  bool found = false;
  const QPoint leaf = at(60.5, 0.5);
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx) found = found || near(probe(img, leaf + QPoint(dx, dy)), blue);
  EXPECT_TRUE(found);
}

// While the Alt drag lasts, its rectangle is outlined in yellow.
TEST_F(CanvasPaint, TheRectangleShowsWhileDragging) {
  open();
  session->canvas_pressed(1, 20, 20, false, false, true, false);
  session->canvas_motion(60, 80);
  const QImage img = frame();
  EXPECT_TRUE(near(probe(img, {20, 50}), yellow, 40)) << text(probe(img, {20, 50}));
  EXPECT_TRUE(near(probe(img, {40, 80}), yellow, 40)) << text(probe(img, {40, 80}));
  EXPECT_TRUE(near(probe(img, {40, 50}), black)) << text(probe(img, {40, 50}));
  session->canvas_released(0, 60, 80);
  EXPECT_TRUE(near(probe(frame(), {20, 50}), black));
}

// A shown highlight draws only what it holds: Beta's neuron, not Alpha.
TEST_F(CanvasPaint, AHighlightDrawsOnlyItsNeuron) {
  open(21);
  frame();
  {
    edge_model::loader ld(session->model());
    ASSERT_TRUE(ld.highlight_neuron(edge_of(21), 0));
  }
  {
    edge_model::updater up(session->model());
    ASSERT_TRUE(up.apply());
  }
  canvas_test_access::model_changed(*session, {});
  const QImage img = frame();
  EXPECT_TRUE(near(probe(img, at(-53.5, 40.5)), green)) << text(probe(img, at(-53.5, 40.5)));
  EXPECT_TRUE(near(probe(img, at(-30.5, 40.5)), yellow));
  for (QPoint p : {at(-15.5, 0.5), at(0.5, -59.5), at(-60.5, 0.5)})
    EXPECT_TRUE(near(probe(img, p), black)) << text(probe(img, p));
}

// Slice mode: a click is a free point on the slice plane, never a node;
// a pointer at the border gets no pick pass, only the ray.
TEST_F(CanvasPaint, SliceModeAndTheBorderGiveNoNode) {
  open();
  frame();
  Position p;
  const QPoint leaf = at(0.5, -59.5);
  canvas_test_access::slice_mode(*session, true);
  ASSERT_TRUE(session->pickPoint(leaf.x(), leaf.y(), p));
  EXPECT_EQ(p.position, 0u);
  EXPECT_EQ(p.flags, 1u);
  EXPECT_NEAR(p.x / 1024.0, 0.5, 0.01);
  EXPECT_NEAR(p.y / 1024.0, -59.5, 0.01);
  canvas_test_access::slice_mode(*session, false);
  ASSERT_TRUE(session->pickPoint(leaf.x(), leaf.y(), p));
  EXPECT_EQ(p.position, edge_model::position::of_vertex(5).value());
  EXPECT_FALSE(session->pickPoint(2, 100, p));
}

// Two leaf marks at the same distance above and below the pointer: the one
// met first, in the pick window's lower row (lower on the screen), wins.
TEST_F(CanvasPaint, OnATieTheEarlierRowWins) {
  // (y of the pair 400-401, y of 410-411, the winner)
  const std::tuple<double, double, node_id> rows[] = {{-3.5, 4.5, 411}, {4.5, -3.5, 401}};
  for (const auto& [y1, y2, winner] : rows) {
    SCOPED_TRACE(winner);
    TearDown();
    SetUp();
    auto st = demo_state();
    const auto add = [&](std::uint32_t a, std::uint32_t b, double y) {
      tulk::model_state::edge e;
      e.nodes = {a, b};
      e.points = {pt(70.5, y), pt(80.5, y)};
      st.edges.push_back(std::move(e));
    };
    add(400, 401, y1);
    add(410, 411, y2);
    load(session->model(), st);
    canvas_test_access::ready(*session, 100, current_at(2));
    frame();
    Position p;
    const QPoint q = at(80.5, 0.5);
    ASSERT_TRUE(session->pickPoint(q.x(), q.y(), p));
    EXPECT_EQ(p.position, edge_model::position::of_vertex(winner).value());
  }
}

TEST_F(CanvasPaint, FourWheelNotchesMagnifyBy096ToTheFourth) {
  open();
  const double z0 = session->zoom()[0];
  for (int i = 0; i < 4; ++i) session->canvas_scroll(1);
  EXPECT_NEAR(session->zoom()[0], z0 * std::pow(0.96, 4), 1e-9);
}

}  // namespace

int main(int argc, char** argv) {
  fix_testing::use_gl33_core();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
