// The canvas's GL and pointer events as the session gets them, on a
// display scaled by 2 (QT_SCALE_FACTOR=2 from ctest): sizes in device
// pixels, positions in logical pixels.
#include "gui-test.hh"

#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QWheelEvent>

#include <memory>

#include "fix/canvas.hh"
#include "guilib/application.hh"
#include "recording-session.hh"

using fix_window_testing::recording_session;

namespace {

// A calls' line, without the ones that every frame repeats.
QString calls_of(recording_session& s, const char* prefix) {
  QStringList out;
  // The search is anchored at position 0, so asking for init_opengl does not also return
  // deinit_opengl.
  for (const auto& c : s.calls)
    if (c.rfind(prefix, 0) == 0) out << QString::fromStdString(c);
  return out.join("; ");
}

}  // namespace

// One slot follows a canvas from first show to destruction, since its steps build on each other:
// input is compared only after the start-up calls are cleared.
class canvas_events_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void events_reach_the_session_in_their_units() {
    // At a ratio of 1, logical and device pixels would be equal and the size checks could not tell
    // them apart.
    QCOMPARE(qgetenv("QT_SCALE_FACTOR"), QByteArray("2"));
    auto session = std::make_shared<recording_session>();
    // Declared after the session, so that a failed check, which returns early, still destroys the
    // canvas first; its destruction calls the session.
    auto canvas = std::make_unique<tulk::fix::Canvas>();
    canvas->bind(session.get());
    canvas->resize(320, 240);
    canvas->show();
    QVERIFY(QTest::qWaitForWindowExposed(canvas.get()));
    QTRY_VERIFY(!calls_of(*session, "init_opengl").isEmpty());
    QCOMPARE(canvas->devicePixelRatio(), 2);
    // The ratio comes first, then 320 * 2 and 240 * 2. The exact match also proves a single
    // initialisation.
    QCOMPARE(calls_of(*session, "init_opengl"), QStringLiteral("init_opengl|2|640|480"));
    QTRY_VERIFY(calls_of(*session, "canvas_resize").contains("canvas_resize|640|480"));
    session->calls.clear();

    QTest::mousePress(canvas.get(), Qt::LeftButton, Qt::ShiftModifier, QPoint(10, 20));
    QTest::mouseRelease(canvas.get(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
    // A right press alone records nothing, but its release does; both releases arrive as button 0.
    QTest::mousePress(canvas.get(), Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseRelease(canvas.get(), Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    QCOMPARE(QString::fromStdString(session->take()),
             QStringLiteral("canvas_pressed|1|10|20|1|0|0|0; canvas_released|0|10|20; canvas_released|0|5|5"));

    // Left and right held together: button 0.
    QMouseEvent both(QEvent::MouseButtonPress, QPointF(3, 4), Qt::LeftButton, Qt::LeftButton | Qt::RightButton,
                     Qt::ControlModifier | Qt::AltModifier);
    QApplication::sendEvent(canvas.get(), &both);
    // The half pixel must survive, so the position may not be rounded to integers.
    QMouseEvent move(QEvent::MouseMove, QPointF(7.5, 8), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas.get(), &move);
    QCOMPARE(QString::fromStdString(session->take()),
             QStringLiteral("canvas_pressed|0|3|4|0|1|1|0; canvas_motion|7.5|8"));

    // One wheel notch is an angle delta of 120, so 15 becomes 15 / 120 = 0.125 and -240 becomes
    // -2.
    for (int delta : {120, 15, -240}) {
      QWheelEvent wheel(QPointF(1, 1), canvas->mapToGlobal(QPoint(1, 1)), QPoint(), QPoint(0, delta), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(canvas.get(), &wheel);
    }
    QCOMPARE(QString::fromStdString(session->take()),
             QStringLiteral("canvas_scroll|1; canvas_scroll|0.125; canvas_scroll|-2"));

    // The screen is the same one, yet the factor is reported again.
    canvas->handle_screen_changed(canvas->screen());
    QCOMPARE(QString::fromStdString(session->take()), QStringLiteral("canvas_scale_factor_changed|2"));
    // The session must still be alive here to receive the GL teardown.
    canvas.reset();
    QCOMPARE(QString::fromStdString(session->take()), QStringLiteral("deinit_opengl"));
  }
};

TULK_GUI_TEST_MAIN(canvas_events_test)

#include "canvas_events_test.moc"
