// The canvas's painting on a real context (Mesa under Xvfb) with a fixture
// reconstruction and image block: what the frame shows, data-only, cube
// uploads by voxel type, edge buffers, and the view arithmetic behind it.
#include "gui-test.hh"

#include <QImage>
#include <QTest>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "canvas-fixture.hh"
#include "guilib/application.hh"
#include "proofread/canvas-view.hh"

using namespace tulk::proofread;
using namespace canvas_fixture;

namespace {

int brightness(const QColor& c) { return c.red() + c.green() + c.blue(); }

bool near_color(const QColor& a, const QColor& b, int tolerance = 12) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// The smallest distance in pixels from p to the projected segments.
double distance_to(const std::vector<std::pair<QPoint, QPoint>>& segments, QPoint p) {
  double best = std::numeric_limits<double>::infinity();
  for (const auto& [a, b] : segments) {
    const QPointF ab = b - a, ap = p - a;
    const double len2 = QPointF::dotProduct(ab, ab);
    const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(ap, ab) / len2, 0.0, 1.0) : 0;
    const QPointF d = QPointF(a) + t * ab - QPointF(p);
    best = std::min(best, std::hypot(d.x(), d.y()));
  }
  return best;
}

}  // namespace

class canvas_paint_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void a_frame_shows_image_greys_and_the_reconstruction_colours() {
    scene s;
    QVERIFY(s.ready.count() == 1);
    const QImage f = s.frame();
    // Vertex 1 is an open end: "Attention"; vertex 6 ended: "Color0". The
    // discs (4 pixels in radius) are read beside the one-pixel edge line.
    const QPoint beside(0, -2);
    QVERIFY2(near_color(f.pixelColor(s.pixel_of(30, 50) + beside), QColor(255, 127, 0)),
             qPrintable(f.pixelColor(s.pixel_of(30, 50) + beside).name()));
    QVERIFY2(near_color(f.pixelColor(s.pixel_of(70, 50) + beside), QColor(0, 127, 255)),
             qPrintable(f.pixelColor(s.pixel_of(70, 50) + beside).name()));
    // An unexamined segment near its end is red.
    const QColor seg = f.pixelColor(s.pixel_of(60, 70) - QPoint(6, 0));
    QVERIFY2(seg.red() > 200 && seg.green() < 60 && seg.blue() < 60, qPrintable(seg.name()));
    // Away from the tube the dim background is a grey, neither black nor white.
    const QColor bg = f.pixelColor(s.pixel_of(50, 30));
    QVERIFY2(bg.red() == bg.green() && bg.green() == bg.blue() && bg.red() > 0 && bg.red() < 60, qPrintable(bg.name()));
    // The tube beside a node is bright.
    const QColor tube = f.pixelColor(s.pixel_of(45, 50) + QPoint(0, 4));
    QVERIFY2(tube.red() > 150 || brightness(tube) > 300, qPrintable(tube.name()));
  }

  void data_only_takes_the_reconstruction_away_along_its_edges() {
    scene s;
    const QImage with = s.frame();
    s.canvas->set_data_only(true);
    s.canvas->apply_changes_stage1();
    const QImage without = s.frame();
    const std::vector<std::pair<QPoint, QPoint>> edges{{s.pixel_of(30, 50), s.pixel_of(70, 50)},
                                                       {s.pixel_of(40, 70), s.pixel_of(60, 70)}};
    long under = 0, away = 0, n_under = 0, n_away = 0, changed = 0;
    for (int y = 0; y < with.height(); ++y)
      for (int x = 0; x < with.width(); ++x) {
        const double d = distance_to(edges, {x, y});
        const int b = brightness(without.pixelColor(x, y));
        if (d < 2) under += b, ++n_under;
        if (d > 20) away += b, ++n_away;
        if (with.pixel(x, y) == without.pixel(x, y)) continue;
        ++changed;
        // The current position's ring stays; only the reconstruction went.
        QVERIFY2(d <= 6, qPrintable(QStringLiteral("%1,%2 at %3").arg(x).arg(y).arg(d)));
      }
    QVERIFY(changed > 100);
    // The image is brighter under the edges: tree and tube coincide.
    QVERIFY(n_under > 0 && n_away > 0);
    QVERIFY2(under / n_under > 2 * (away / n_away), qPrintable(QStringLiteral("%1 %2").arg(under / n_under).arg(away / n_away)));
    // Marks stay: the current position's ring of radius 16 x umpp.
    const int ring = static_cast<int>(std::lround(16 * s.priv().umpp() * 400 / 128));
    const QColor mark = without.pixelColor(s.pixel_of(50, 50) + QPoint(ring, 0));
    QVERIFY2(near_color(mark, QColor(255, 127, 0), 40), qPrintable(mark.name()));
  }

  void without_a_model_the_frame_is_cleared() {
    scene s(false);
    const QImage f = s.frame();
    for (const QPoint p : {QPoint(0, 0), s.pixel_of(50, 50), s.pixel_of(45, 50)}) QCOMPARE(f.pixelColor(p), QColor(Qt::black));
  }

  void blocks_of_three_voxel_types_are_uploaded_others_not_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("uploaded");
    QTest::newRow("uint8") << int(tulk::cube_type::u8) << true;
    QTest::newRow("uint16") << int(tulk::cube_type::u16) << true;
    QTest::newRow("float") << int(tulk::cube_type::f32) << true;
    QTest::newRow("int16") << int(tulk::cube_type::i16) << false;
    QTest::newRow("uint32") << int(tulk::cube_type::u32) << false;
  }
  void blocks_of_three_voxel_types_are_uploaded_others_not() {
    QFETCH(int, type);
    QFETCH(bool, uploaded);
    scene s;
    const auto t = static_cast<tulk::cube_type>(type);
    s.canvas->set_closeup_xfunc({0, 1});
    s.canvas->set_closeup_cube(block(t, {64, 64, 64}), "test:typed", {32, 0, 0});
    s.canvas->apply_changes_stage1();
    const QImage f = s.frame();
    Canvas::PRIV& p = s.priv();
    QVERIFY(p._cube_tex != 0);
    const CubeTexture& rec = p._shared->cube_textures.at(static_cast<std::size_t>(p._cube_tex));
    QCOMPARE(rec.tex != 0, uploaded);
    QCOMPARE(rec.refc, 1u);
    // The block covers x 32..96 now: its tube shows there, or nothing does.
    const QColor tube = f.pixelColor(s.pixel_of(80, 50) + QPoint(0, 5));
    QCOMPARE(brightness(tube) > 150, uploaded);
    // The texture of the block before went back to the pool.
    std::size_t live = 0;
    for (std::size_t i = 1; i < p._shared->cube_textures.size(); ++i) live += p._shared->cube_textures[i].tex != 0;
    QCOMPARE(live, uploaded ? std::size_t{1} : std::size_t{0});
  }

  void a_block_that_does_not_fit_gets_no_texture_data() {
    QTest::addColumn<int>("max_size");
    QTest::addColumn<int>("row_voxels");  // the stride in voxels
    QTest::addColumn<QByteArray>("refusal");
    QTest::newRow("fits") << 256 << 128 << QByteArray();
    QTest::newRow("above the limit") << 100 << 128 << QByteArray("block exceeds the 3-D texture limit");
    QTest::newRow("rows shorter than the width") << 256 << 100 << QByteArray("rows do not fit the block's sizes");
  }
  void a_block_that_does_not_fit_gets_no_texture() {
    QFETCH(int, max_size);
    QFETCH(int, row_voxels);
    QFETCH(QByteArray, refusal);
    tulk::cube c(tulk::cube_type::u16, {128, 8, 8});
    // A block whose head lies about its rows: nothing may read past it.
    const_cast<tulk::cube_PRIV::Head*>(c.get())->ystride = static_cast<std::uint64_t>(row_voxels) * 2;
    const cube_texture_plan plan = plan_cube_texture(c, max_size);
    QCOMPARE(QByteArray(plan.refusal), refusal);
    if (refusal.isEmpty()) {
      QCOMPARE(plan.internal_format, GLint(GL_R16));
      QCOMPARE(plan.size, (std::array<GLsizei, 3>{128, 8, 8}));
    }
  }

  void edge_buffers_are_made_once_and_those_of_removed_edges_reused() {
    scene s;
    s.frame();
    Canvas::PRIV& p = s.priv();
    QCOMPARE(p._edge_pbis.size(), std::size_t{2});
    std::vector<std::uint32_t> ids;
    std::vector<int> indices;
    for (const auto& [id, pbi] : p._edge_pbis) ids.push_back(id), indices.push_back(pbi);
    const std::size_t made = p._pbis.size();
    s.frame();
    QCOMPARE(p._pbis.size(), made);
    s.canvas->edges_removed({ids[0], 999});
    QCOMPARE(p._edge_pbis.size(), std::size_t{1});
    // The edge drawn again takes its old buffer back from the free list.
    s.canvas->model_changed();
    s.canvas->apply_changes_stage1();
    s.frame();
    QCOMPARE(p._pbis.size(), made);
    QCOMPARE(p._edge_pbis.at(ids[0]), indices[0]);
    // Another model's edges, though of the same ids, are uploaded anew.
    edge_model other;
    tulk::model_state moved = scene_state();
    for (auto& e : moved.edges)
      for (auto& a : e.points) a.ipos[1] += 10 * 1024;
    load(other, moved);
    s.canvas->set_model(&other);
    s.canvas->apply_changes_stage1();
    QVERIFY(p._edge_pbis.empty());
    const QImage f = s.frame();
    QCOMPARE(p._edge_pbis.size(), std::size_t{2});
    QCOMPARE(p._pbis.size(), made);
    // Edge B now lies at y 80: its red line is there, not at y 70.
    const QColor moved_line = f.pixelColor(s.pixel_of(60, 80) - QPoint(6, 0));
    QVERIFY2(moved_line.red() > 200 && moved_line.green() < 60, qPrintable(moved_line.name()));
    const QColor old_line = f.pixelColor(s.pixel_of(60, 70) - QPoint(6, 0));
    QVERIFY2(old_line.red() < 100, qPrintable(old_line.name()));
    s.canvas->set_model(&s.model);
    s.canvas->apply_changes_stage1();
  }

  void umpp_is_one_framebuffer_pixel_on_dense_screens_data() {
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("width");  // the framebuffer's
    QTest::addColumn<double>("umpp");
    // zoom 100: the view is 200 units wide.
    QTest::newRow("ratio 1, scale 0") << 1.0 << 0 << 800 << 100.0 / 800;
    QTest::newRow("ratio 2, scale 0") << 2.0 << 0 << 1600 << 2 * 100.0 / 1600;
    QTest::newRow("ratio 2, scale 1") << 2.0 << 1 << 800 << 100.0 / 800;
    QTest::newRow("ratio 1, scale 1") << 1.0 << 1 << 400 << 100.0 / 400;
  }
  void umpp_is_one_framebuffer_pixel_on_dense_screens() {
    QFETCH(double, ratio);
    QFETCH(int, scale);
    QFETCH(int, width);
    QFETCH(double, umpp);
    QCOMPARE(units_per_pixel(100, ratio, scale, width), umpp);
    // A disc of radius 8 units covers 4 widget pixels on either screen.
    const double widget_pixels = 8 * umpp / (200.0 / (width * (scale + 1) / ratio));
    QCOMPARE(widget_pixels, scale == 0 && ratio == 1 ? 4.0 : scale == 1 && ratio == 1 ? 8.0 : 4.0);
  }

  void slice_mode_shows_one_plane() {
    scene s;
    Canvas& c = *s.canvas;
    c.set_slice_pars(10, 20);
    c.set_slice_mode(true);
    c.apply_changes_stage1();
    const QPoint tube = s.pixel_of(40, 50) + QPoint(0, 4);
    const QPoint away = s.pixel_of(50, 30);
    // The plane through the current point cuts the tube.
    QImage f = s.frame();
    QVERIFY2(brightness(f.pixelColor(tube)) > 300, qPrintable(f.pixelColor(tube).name()));
    // Four slices of 20 further (6.4 units) it misses the tube's 2.5.
    s.priv()._slice_pos = 4;
    c.update();
    f = s.frame();
    QVERIFY2(brightness(f.pixelColor(tube)) < 150, qPrintable(f.pixelColor(tube).name()));
    QVERIFY(brightness(f.pixelColor(away)) > 0);
  }

  void fps_lines_come_about_once_a_second_data() {
    QTest::addColumn<QByteArray>("debug");
    QTest::addColumn<bool>("lines");
    QTest::newRow("net,FPS") << QByteArray("net,FPS") << true;
    QTest::newRow("fps2") << QByteArray("fps2") << false;
  }
  void fps_lines_come_about_once_a_second() {
    QFETCH(QByteArray, debug);
    QFETCH(bool, lines);
    const QByteArray saved = qgetenv("TULK_DEBUG");
    qputenv("TULK_DEBUG", debug);
    int count = 0;
    {
      tulk_gui_test::stderr_capture capture;
      {
        scene s;
        QTest::qWait(2600);
      }
      for (const std::string& line : tulk_gui_test::debug_texts(capture.take())) {
        if (!line.starts_with("1FPS ")) continue;
        ++count;
        QVERIFY2(std::stod(line.substr(5)) > 0, line.c_str());
      }
    }
    qputenv("TULK_DEBUG", saved);
    if (lines)
      QVERIFY2(count >= 1 && count <= 3, qPrintable(QString::number(count)));
    else
      QCOMPARE(count, 0);
  }

  void a_change_of_the_slice_counts_alone_repaints() {
    scene s;
    s.frame();
    // A frame is asked for: paintGL runs again without other changes.
    QSignalSpy swapped(s.canvas.get(), &QOpenGLWidget::frameSwapped);
    s.canvas->set_slice_pars(10, 480);
    s.canvas->apply_changes_stage1();
    QVERIFY(swapped.wait(2000));
  }
};

TULK_GUI_TEST_MAIN(canvas_paint_test)

#include "canvas_paint_test.moc"
