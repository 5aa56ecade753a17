// The canvas's input on a real context with the fixture scene: clicks
// that pick nodes, edges and the image, the rubber band, the wheel, the
// trackball, and the selection walk and pick ids behind them.
#include "gui-test.hh"

#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <set>

#include "canvas-fixture.hh"
#include "guilib/application.hh"
#include "proofread/canvas-select.hh"
#include "proofread/canvas-view.hh"

using namespace tulk::proofread;
using namespace canvas_fixture;
using tulk::node_id;
using position = edge_model::position;

Q_DECLARE_METATYPE(position)

namespace {

void send_mouse(Canvas& c, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held,
                Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QMouseEvent e(type, QPointF(at), c.mapToGlobal(at), button, held, mods);
  QCoreApplication::sendEvent(&c, &e);
}

void click(Canvas& c, QPoint at, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  send_mouse(c, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, mods);
  send_mouse(c, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, mods);
}

void drag(Canvas& c, QPoint from, QPoint to, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  send_mouse(c, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton, mods);
  for (int i = 1; i <= 4; ++i)
    send_mouse(c, QEvent::MouseMove, from + (to - from) * i / 4, Qt::NoButton, Qt::LeftButton, mods);
  send_mouse(c, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton, mods);
}

void wheel(Canvas& c, int notches) {
  const QPoint at(200, 150);
  QWheelEvent e(QPointF(at), QPointF(c.mapToGlobal(at)), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&c, &e);
}

std::set<node_id> ids_of(const Canvas::selection& s) {
  std::set<node_id> out;
  for (const auto& [id, a] : s) out.insert(id);
  return out;
}

}  // namespace

class canvas_input_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void pick_ids_name_nodes_and_places_on_edges_data() {
    QTest::addColumn<unsigned>("id");
    QTest::addColumn<unsigned>("value");
    QTest::addColumn<position>("expected");
    QTest::newRow("a node mark") << 1u << 42u << position::of_vertex(42);
    QTest::newRow("edge 7 at its first node") << 8u << 0u << position::on_edge(7, 0, 0);
    QTest::newRow("edge 7, segment 2, 5/16 along") << 8u << 16u * 2 + 5 << position::on_edge(7, 2, 40);
    QTest::newRow("edge 7, segment 2, its last sixteenth") << 8u << 16u * 2 + 15 << position::on_edge(7, 2, 120);
    QTest::newRow("a segment's end is the next node") << 8u << 16u * 3 << position::on_edge(7, 3, 0);
  }
  void pick_ids_name_nodes_and_places_on_edges() {
    QFETCH(unsigned, id);
    QFETCH(unsigned, value);
    QFETCH(position, expected);
    QCOMPARE(decode_pick(id, value), expected);
  }

  void the_zoom_stays_between_64_voxels_and_three_cubes_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<double>("min_voxel");
    QTest::addColumn<double>("max_dim");
    QTest::addColumn<double>("expected");
    QTest::newRow("inside") << 100.0 << 1.0 << 384.0 << 100.0;
    QTest::newRow("too wide") << 500.0 << 1.0 << 384.0 << 384.0;
    QTest::newRow("too close") << 10.0 << 1.0 << 384.0 << 64.0;
    QTest::newRow("crossed bounds: the upper wins") << 10.0 << 1.0 << 50.0 << 50.0;
    QTest::newRow("crossed bounds, wide") << 80.0 << 1.0 << 50.0 << 50.0;
  }
  void the_zoom_stays_between_64_voxels_and_three_cubes() {
    QFETCH(double, zoom);
    QFETCH(double, min_voxel);
    QFETCH(double, max_dim);
    QFETCH(double, expected);
    QCOMPARE(clamp_zoom(zoom, min_voxel, max_dim), expected);
  }

  void the_rubber_band_keeps_the_larger_structure_data() {
    QTest::addColumn<QString>("hits");  // id:value pairs in reading order
    QTest::addColumn<double>("a_right");  // A's nodes are on screen from x 35 to this
    QTest::addColumn<bool>("any");
    QTest::addColumn<QString>("selected");
    // "A" stands for A's edge + 1, "B" for B's, "Z" for an edge the model
    // does not hold; B's nodes are on screen below x 55.
    QTest::newRow("the larger of two") << "B:0 A:16 A:32 B:16" << 60.0 << true << "2 3 4";
    QTest::newRow("a tie keeps the earlier") << "B:16 A:32" << 50.0 << true << "11 10";
    QTest::newRow("a vertex mark walks along its edges") << "1:12" << 60.0 << true << "12 11 10";
    QTest::newRow("an error mark inside an edge") << "1:3" << 60.0 << true << "3 4 2";
    QTest::newRow("lost ids are dropped") << "1:77 Z:16" << 60.0 << false << "";
    QTest::newRow("lost ids beside a hit") << "Z:0 1:11" << 60.0 << true << "11 10";
  }
  void the_rubber_band_keeps_the_larger_structure() {
    QFETCH(QString, hits);
    QFETCH(double, a_right);
    QFETCH(bool, any);
    QFETCH(QString, selected);
    edge_model m;
    load(m, scene_state());
    auto rd = m.lock_read();
    const std::uint32_t a = rd._nodes.at(3).edge, b = rd._nodes.at(11).edge;
    std::vector<std::uint32_t> ids;
    std::vector<std::int32_t> pos;
    for (const QString& h : hits.split(' ')) {
      const QString key = h.section(':', 0, 0);
      ids.push_back(key == "A" ? a + 1 : key == "B" ? b + 1 : key == "Z" ? 500 : key.toUInt());
      pos.push_back(h.section(':', 1, 1).toInt());
      ids.push_back(0);  // empty pixels between
      pos.push_back(0);
    }
    const auto on_screen = [a_right](const node_attr& p) {
      return p.coord(1) > 60 ? p.coord(0) < 55 : p.coord(0) > 35 && p.coord(0) < a_right;
    };
    node_list out{{99, node_attr()}};
    QCOMPARE(select_stretch(rd, ids, pos, on_screen, out), any);
    QStringList got;
    for (const auto& [id, p] : out) got << QString::number(id);
    QCOMPARE(got.join(' '), any ? selected : QStringLiteral("99"));
  }

  void a_click_on_a_node_picks_it_and_on_the_image_a_free_point() {
    scene s;
    s.frame();
    Canvas& c = *s.canvas;
    QSignalSpy picked(&c, &Canvas::pick_changed);
    // Vertex 1, beside its edge line.
    click(c, s.pixel_of(30, 50) + QPoint(0, -2));
    QCOMPARE(picked.count(), 1);
    position got = c.pick_pos().graph_pos();
    QCOMPARE(got, position::of_vertex(1));
    QCOMPARE(c.pick_pos().flags, 1u);
    // On A's edge between nodes 4 (x 54) and 5 (x 62), 5/16 along.
    click(c, s.pixel_of(56.5, 50));
    QCOMPARE(picked.count(), 2);
    got = c.pick_pos().graph_pos();
    const std::uint32_t a = s.model.lock_read()._nodes.at(3).edge;
    QCOMPARE(got.edge, a);
    QVERIFY2(got.index() == 3 || got.index() == 4, qPrintable(QString::number(got.vertex)));
    // The image far from the reconstruction: a point without anchor where
    // the click went, on the block's depth range.
    click(c, s.pixel_of(50, 20));
    QCOMPARE(picked.count(), 3);
    const tulk::fix::Position free = c.pick_pos();
    QCOMPARE(free.position, std::uint64_t{0});
    QCOMPARE(free.flags, 1u);
    const node_attr p = free.point();
    QVERIFY2(std::abs(p.coord(0) - 50) < 2 && std::abs(p.coord(1) - 20) < 2,
             qPrintable(QStringLiteral("%1 %2").arg(p.coord(0)).arg(p.coord(1))));
    QVERIFY(p.coord(2) >= -0.5 && p.coord(2) <= 64.5);
  }

  void a_pick_of_what_the_model_lost_since_the_frame_is_dropped() {
    scene s;
    s.frame();
    Canvas& c = *s.canvas;
    QSignalSpy picked(&c, &Canvas::pick_changed);
    // The frame still shows the scene; the model now holds nothing.
    edge_model empty;
    c.set_model(&empty);
    c.apply_changes_stage1();
    click(c, s.pixel_of(30, 50) + QPoint(0, -2));
    click(c, s.pixel_of(56.5, 50));
    QCOMPARE(picked.count(), 0);
    QCOMPARE(c.pick_pos().flags, 0u);
    c.set_model(&s.model);
    c.apply_changes_stage1();
  }

  void a_click_on_nothing_leaves_a_ray_and_no_pick() {
    scene s;
    s.frame();
    Canvas& c = *s.canvas;
    QSignalSpy picked(&c, &Canvas::pick_changed);
    // Left of the block (which starts at x 0): nothing is drawn there.
    click(c, s.pixel_of(-20, 50));
    QCOMPARE(picked.count(), 0);
    QVERIFY(s.priv()._ray[0] != s.priv()._ray[1]);
    // Moving the current position forgets the ray.
    c.set_current(at_point(51, 50, 32));
    c.apply_changes_stage1();
    QCOMPARE(s.priv()._ray[0], s.priv()._ray[1]);
  }

  void a_second_click_after_turning_the_view_picks_the_rays_crossing() {
    scene s;
    s.frame();
    Canvas& c = *s.canvas;
    QSignalSpy picked(&c, &Canvas::pick_changed);
    // Inside the block and, after the turn, inside the view's depth.
    const double x = 40, y = 40, z = 20;
    click(c, s.pixel_of(x, y, z));
    QCOMPARE(picked.count(), 1);  // an image point, and a ray kept
    // Look along x now: the same point is another pixel.
    c.set_directions({0, -1, 0, 1, 0, 0});
    c.apply_changes_stage1();
    s.frame();
    click(c, s.pixel_of(x, y, z));
    QCOMPARE(picked.count(), 2);
    QCOMPARE(s.priv()._ray[0], s.priv()._ray[1]);
    const node_attr p = c.pick_pos().point();
    QVERIFY2(std::abs(p.coord(1) - y) < 1 && std::abs(p.coord(2) - z) < 1 && std::abs(p.coord(0) - x) < 1,
             qPrintable(QStringLiteral("%1 %2 %3").arg(p.coord(0)).arg(p.coord(1)).arg(p.coord(2))));
  }

  void alt_drag_selects_a_stretch_and_an_alt_click_clears_it() {
    scene s;
    s.frame();
    Canvas& c = *s.canvas;
    QSignalSpy changed(&c, &Canvas::selection_changed);
    // Around nodes 2-4 of A (x 38 .. 54) and 10-11 of B (x 40, 50).
    drag(c, s.pixel_of(35, 45), s.pixel_of(58, 75), Qt::AltModifier);
    QCOMPARE(changed.count(), 1);
    // A's edge pixels from x 35 lie on its first segment, which names
    // node 1: A has four nodes against B's two.
    QCOMPARE(ids_of(c.selected_nodes()), (std::set<node_id>{1, 2, 3, 4}));
    QVERIFY(c.changes() & Canvas::CHG_SELECTION);
    c.apply_changes_stage1();
    // The rings ("Axis") show around a selected node.
    const QImage f = s.frame();
    int axis = 0;
    const QPoint n2 = s.pixel_of(38, 50);
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx) {
        const QColor px = f.pixelColor(n2 + QPoint(dx, dy));
        axis += px.red() < 90 && px.green() > 200 && px.blue() > 200;
      }
    QVERIFY2(axis > 0, "no selection ring");
    // An Alt-click without motion empties it, and once empty does nothing.
    click(c, s.pixel_of(45, 60), Qt::AltModifier);
    QCOMPARE(changed.count(), 2);
    QVERIFY(c.selected_nodes().empty());
    c.apply_changes_stage1();
    click(c, s.pixel_of(45, 60), Qt::AltModifier);
    QCOMPARE(changed.count(), 2);
    // A band over nothing pickable leaves the selection alone.
    drag(c, s.pixel_of(0, 0), s.pixel_of(10, 10), Qt::AltModifier);
    QCOMPARE(changed.count(), 2);
  }

  void the_wheel_zooms_by_notches_and_stops_at_three_cubes() {
    scene s;
    Canvas& c = *s.canvas;
    c.set_closeup_zoom(100);
    c.apply_changes_stage1();
    wheel(c, 1);
    QCOMPARE(c.closeup_zoom(), 100 * 0.96);
    wheel(c, -1);
    QVERIFY(std::abs(c.closeup_zoom() - 100) < 1e-9);
    for (int i = 0; i < 60; ++i) wheel(c, -1);
    QCOMPARE(c.closeup_zoom(), 384.0);  // 3 x 128 voxels of 1 unit
    for (int i = 0; i < 120; ++i) wheel(c, 1);
    QCOMPARE(c.closeup_zoom(), 64.0);
    // Slice mode: one notch is at least one slice, within the total.
    c.set_slice_mode(true);
    c.set_slice_pars(10, 20);
    c.apply_changes_stage1();
    QCOMPARE(s.priv()._slice_pos, 0);
    wheel(c, 1);
    QCOMPARE(s.priv()._slice_pos, 1);
    for (int i = 0; i < 40; ++i) wheel(c, -1);
    QCOMPARE(s.priv()._slice_pos, -20);
    QCOMPARE(c.closeup_zoom(), 64.0);
  }

  void a_drag_turns_the_view_and_picks_nothing() {
    scene s;
    s.frame();
    Canvas& c = *s.canvas;
    QSignalSpy picked(&c, &Canvas::pick_changed);
    const auto before = c.directions();
    drag(c, QPoint(200, 150), QPoint(260, 150));
    QCOMPARE(picked.count(), 0);
    const auto after = c.directions();
    QVERIFY(after != before);
    // A turn about the screen's up axis keeps up and keeps both unit long.
    QVERIFY(std::abs(after[1] + 1) < 1e-5);
    QVERIFY(std::abs(std::hypot(after[3], after[4], after[5]) - 1) < 1e-5);
    QVERIFY(std::abs(after[3]) > 0.05);
    // Each step starts from the press: back at the start is no turn.
    send_mouse(c, QEvent::MouseButtonPress, QPoint(200, 150), Qt::LeftButton, Qt::LeftButton);
    send_mouse(c, QEvent::MouseMove, QPoint(240, 170), Qt::NoButton, Qt::LeftButton);
    QVERIFY(c.directions() != after);
    send_mouse(c, QEvent::MouseMove, QPoint(200, 150), Qt::NoButton, Qt::LeftButton);
    for (std::size_t i = 0; i < 6; ++i) QVERIFY(std::abs(c.directions()[i] - after[i]) < 1e-5);
    // A motion of one pixel is a tiny turn, not a click.
    send_mouse(c, QEvent::MouseMove, QPoint(201, 150), Qt::NoButton, Qt::LeftButton);
    send_mouse(c, QEvent::MouseButtonRelease, QPoint(201, 150), Qt::LeftButton, Qt::NoButton);
    QCOMPARE(picked.count(), 0);
  }

  void the_right_button_starts_nothing() {
    scene s;
    s.frame();
    Canvas& c = *s.canvas;
    QSignalSpy picked(&c, &Canvas::pick_changed);
    send_mouse(c, QEvent::MouseButtonPress, s.pixel_of(30, 50), Qt::RightButton, Qt::RightButton);
    QCOMPARE(s.priv()._mouse_mode, 0);
    // Left pressed while the right is held: mode 4, whose release does nothing.
    send_mouse(c, QEvent::MouseButtonPress, s.pixel_of(30, 50), Qt::LeftButton, Qt::LeftButton | Qt::RightButton);
    QCOMPARE(s.priv()._mouse_mode, 4);
    send_mouse(c, QEvent::MouseButtonRelease, s.pixel_of(30, 50), Qt::LeftButton, Qt::NoButton);
    QCOMPARE(picked.count(), 0);
    QCOMPARE(s.priv()._mouse_mode, 0);
  }
};

TULK_GUI_TEST_MAIN(canvas_input_test)

#include "canvas_input_test.moc"
