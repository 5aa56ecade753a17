// The canvas's render-target sizes and its setters' change bits.
#include "gui-test.hh"

#include <QTest>

#include <functional>

#include "guilib/application.hh"
#include "proofread/canvas-error.hh"
#include "proofread/canvas.hh"
#include "proofread/render-target-size.hh"

using namespace tulk::proofread;

// Checks two things without showing a widget or painting a frame: the arithmetic that sizes render
// targets, and the bookkeeping of a Canvas between a setter and apply_changes_stage1. Setters
// store their value at once and gather bits in changes(), which stays set until
// apply_changes_stage1 empties it. Cases therefore use a fresh Canvas or apply first, so that bits
// from earlier calls cannot hide a missing one. The last cases cover the error codes that carry
// failure texts, and the state of a new canvas.
class canvas_setup_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test runs this before render_targets and then calls that once per row. QFETCH looks columns
  // up by name and type, so both must change together.
  void render_targets_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<QSize>("alloc");
    // The target is size x ratio / (scale + 1): 800 x 2 / 2 = 800. The allocations in these rows
    // equal the target plus 64, rounded down to a multiple of 16: 600 + 64 = 664 gives 656.
    QTest::newRow("800x600, ratio 2, s 1") << 800 << 600 << 2.0 << 1 << QSize(800, 600) << QSize(864, 656);
    QTest::newRow("800x600, ratio 2, s 0") << 800 << 600 << 2.0 << 0 << QSize(1600, 1200) << QSize(1664, 1264);
    // Partial pixels round up: 101 / 3 gives 34 and 7 / 3 gives 3. Then 34 + 64 = 98 is allocated
    // as 96.
    QTest::newRow("odd size, s 2") << 101 << 7 << 1.0 << 2 << QSize(34, 3) << QSize(96, 64);
  }
  void render_targets() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(double, ratio);
    QFETCH(int, scale);
    QFETCH(QSize, target);
    QFETCH(QSize, alloc);
    const QSize t(render_target_size(width, ratio, scale), render_target_size(height, ratio, scale));
    QCOMPARE(t, target);
    QCOMPARE(QSize(render_target_alloc(t.width()), render_target_alloc(t.height())), alloc);
  }

  void resizes_keep_or_reallocate() {
    // Ratio 1, scale factor 0: 800 -> 900 reallocates to 960; 840 keeps
    // it; 830 reallocates to 880.
    int alloc = render_target_alloc(800);
    QCOMPARE(alloc, 864);
    // A target larger than the allocation never fits.
    QVERIFY(!render_target_fits(900, alloc));
    alloc = render_target_alloc(900);
    QCOMPARE(alloc, 960);
    QVERIFY(render_target_fits(840, alloc));
    // Too much slack also forces a new allocation: 960 - 840 = 120 is kept, 960 - 830 = 130 is
    // not.
    QVERIFY(!render_target_fits(830, alloc));
    QCOMPARE(render_target_alloc(830), 880);
  }

  void setters_raise_their_bits() {
    Canvas c;
    QCOMPARE(c.changes(), 0u);
    c.set_scale_factor(0);
    QCOMPARE(c.changes(), 0u);  // the value already stored
    c.set_scale_factor(2);
    QCOMPARE(c.changes(), 0x200u);
    c.apply_changes_stage1();
    QCOMPARE(c.changes(), 0u);
    c.set_slice_mode(false);
    // 480 and 480 are already the initial counts, yet the bit is raised: unlike set_scale_factor,
    // this setter does not skip an equal value.
    c.set_slice_pars(480, 480);
    c.set_data_only(false);
    QCOMPARE(c.changes(), 0x400u | 0x800u | 0x4000u);
  }

  void each_setter_stores_and_raises_its_bit() {
    struct row {
      const char* name;
      std::function<void(Canvas&)> set;
      std::uint32_t bit;
      std::function<bool(const Canvas&)> stored;
    };
    // The values differ between axes, so a getter returning the wrong component fails the stored
    // check.
    tulk::cube_info info;
    info.sizes = {100, 200, 50};
    info.cube_sizes = {64, 64, 32};
    info.xform.origin = {1, 2, 3};
    const tulk::fix::Position pos{0, 1024, 2048, 3072, 1};
    const tulk::node_attr a({1, 2, 3}, 0);
    const row rows[] = {
        {"closeup info", [&](Canvas& c) { c.set_closeup_info(info); }, 0x1,
         [](const Canvas& c) { return c.closeup_sizes()[1] == 200 && c.closeup_cube_sizes()[2] == 32 &&
                                      c.closeup_xform().origin[2] == 3; }},
        {"closeup cube", [](Canvas& c) { c.set_closeup_cube({}, "a/b", {1, 2, 3}); }, 0x2,
         [](const Canvas& c) { return c.closeup_uri() == "a/b" && c.closeup_offset()[2] == 3; }},
        {"contrast", [](Canvas& c) { c.set_closeup_xfunc({5, 9}); }, 0x4,
         [](const Canvas& c) { return c.closeup_xfunc()[1] == 9; }},
        {"model", [](Canvas& c) { c.set_model(nullptr); }, 0x8, [](const Canvas& c) { return !c.model(); }},
        {"model changed", [](Canvas& c) { c.model_changed(); }, 0x10, [](const Canvas&) { return true; }},
        {"current", [&](Canvas& c) { c.set_current(pos); }, 0x20, [](const Canvas& c) { return c.current().y == 2048; }},
        {"target", [&](Canvas& c) { c.set_target(pos); }, 0x40, [](const Canvas& c) { return c.target().z == 3072; }},
        {"path", [&](Canvas& c) { c.set_path_data({a, a}); }, 0x100,
         [](const Canvas& c) { return c.path_data().size() == 2; }},
        {"empty path over none", [](Canvas& c) { c.set_path_data({}); }, 0,
         [](const Canvas& c) { return c.path_data().empty(); }},
        {"selection", [&](Canvas& c) { c.set_selection({{7, a}}); }, 0x20000,
         [](const Canvas& c) { return c.selected_nodes().size() == 1; }},
        {"empty selection over none", [](Canvas& c) { c.set_selection({}); }, 0,
         [](const Canvas& c) { return c.selected_nodes().empty(); }},
        {"zoom", [](Canvas& c) { c.set_closeup_zoom(12.5); }, 0x1000,
         [](const Canvas& c) { return c.closeup_zoom() == 12.5; }},
        {"directions", [](Canvas& c) { c.set_directions({0, 0, 1, 1, 0, 0}); }, 0x2000,
         [](const Canvas& c) { return c.directions()[3] == 1; }},
    };
    for (const row& r : rows) {
      // A new canvas per row lets the bits be compared for equality, which also catches a setter
      // that raises a bit too many.
      Canvas c;
      r.set(c);
      QVERIFY2(c.changes() == r.bit, r.name);
      QVERIFY2(r.stored(c), r.name);
    }
  }

  void clearing_a_set_path_or_selection_raises_the_bit() {
    Canvas c;
    const tulk::node_attr a({1, 2, 3}, 0);
    c.set_path_data({a});
    c.set_selection({{1, a}});
    // Empties the bits raised by filling; otherwise the check below would pass even if clearing
    // raised nothing.
    c.apply_changes_stage1();
    c.set_path_data({});
    c.set_selection({});
    QCOMPARE(c.changes(), 0x100u | 0x20000u);
    QVERIFY(c.path_data().empty() && c.selected_nodes().empty());
  }

  void a_failure_text_travels_as_its_code() {
    const std::string log = "Failed to link shaders: 0:12(3): error: `idx' undeclared";
    // A std::error_code holds just a number and a category, so the text is kept on the category's
    // side and found again by number.
    const std::error_code a = canvas_failure(log);
    const std::error_code b = canvas_failure("Failed to create framebuffer fbo_edges 36054");
    QVERIFY(a && b && a != b);
    QCOMPARE(a.message(), log);
    QCOMPARE(canvas_failure(log), a);  // each text is kept once
    QCOMPARE(std::string(a.category().name()), std::string("canvas"));
    QCOMPARE(std::error_code(canvas_errc::old_context).message(), std::string("OpenGL 3.3 Core not available."));
    // A number with no text behind it still yields a message.
    QCOMPARE(std::error_code(99, canvas_category()).message(), std::string("Unknown canvas error"));
  }

  void the_initial_state() {
    const Canvas c;
    QCOMPARE(c.slice_shown(), 480u);
    QCOMPARE(c.slice_total(), 480u);
    // Two perpendicular unit vectors, up first and then the direction of view.
    const std::array<double, 6> directions{0, -1, 0, 0, 0, -1};
    QCOMPARE(c.directions(), directions);
    QVERIFY(!c.model() && !c.closeup_cube() && c.path_data().empty() && c.current().flags == 0);
  }
};

// The moc output is included after the class because the generated code needs its complete
// definition.
TULK_GUI_TEST_MAIN(canvas_setup_test)

#include "canvas_setup_test.moc"
