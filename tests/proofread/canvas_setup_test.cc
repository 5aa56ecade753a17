// The canvas's render-target sizes and its setters' change bits.
#include "gui-test.hh"

#include <QTest>

#include "guilib/application.hh"
#include "proofread/canvas.hh"
#include "proofread/render-target-size.hh"

using namespace tulk::proofread;

class canvas_setup_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void render_targets_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<QSize>("alloc");
    QTest::newRow("800x600, ratio 2, s 1") << 800 << 600 << 2.0 << 1 << QSize(800, 600) << QSize(864, 656);
    QTest::newRow("800x600, ratio 2, s 0") << 800 << 600 << 2.0 << 0 << QSize(1600, 1200) << QSize(1664, 1264);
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
    QVERIFY(!render_target_fits(900, alloc));
    alloc = render_target_alloc(900);
    QCOMPARE(alloc, 960);
    QVERIFY(render_target_fits(840, alloc));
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
    c.set_slice_pars(480, 480);
    c.set_data_only(false);
    QCOMPARE(c.changes(), 0x400u | 0x800u | 0x4000u);
  }
};

TULK_GUI_TEST_MAIN(canvas_setup_test)

#include "canvas_setup_test.moc"
