// The real window over what a careless hand leaves behind: its settings
// file edited into wrong types, huge numbers, NaN, empty values or garbage
// bytes must give sane widgets and a sane length for the session; and the
// bundle's icons must reach their actions, not leave blank tool buttons;
// an exception out of an event handler must become a box, not an abort;
// a damaged login history must not freeze the login dialog.
#include "gui-test.hh"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QSlider>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>

#include <memory>
#include <stdexcept>

#include "fix/canvas.hh"
#include "fix/window-adapter.hh"
#include "fix/window.hh"
#include "guilib/application.hh"
#include "guilib/login-dialog.hh"
#include "recording-session.hh"
#include "window-fixture.hh"

using fix_window_testing::recording_session;
using tulk::fix::Window;
using tulk_gui_test::child;

namespace {

using fixture = fix_window_testing::window_fixture;

using adapter = fix_window_testing::window_adapter;

// A session whose wheel handler fails, as a bug deep in a command would.
struct failing_session final : recording_session {
  void canvas_scroll(double) override { throw std::runtime_error("no zoom for you"); }
};

// Replaces the whole settings file, as an editor or a broken disk would.
void write_settings_file(const QByteArray& bytes) {
  const QString path = QSettings().fileName();
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
  f.write(bytes);
}

}  // namespace

class window_careless_input_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { QSettings().clear(); }

  void a_damaged_settings_file_gives_sane_values_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("scale");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("shown");
    QTest::newRow("NaN length: absent") << QByteArray("[fix]\nautosel-length=nan\n") << "set_autosel_len|30" << "1" << 480
                                        << 480;
    QTest::newRow("infinite length: the box's maximum")
        << QByteArray("[fix]\nautosel-length=inf\n") << "set_autosel_len|100" << "1" << 480 << 480;
    QTest::newRow("huge length: the box's maximum")
        << QByteArray("[fix]\nautosel-length=1e308\n") << "set_autosel_len|100" << "1" << 480 << 480;
    QTest::newRow("negative length: off") << QByteArray("[fix]\nautosel-length=-5\n") << "set_autosel_len|0" << "1"
                                          << 480 << 480;
    QTest::newRow("empty values") << QByteArray("[fix]\nscale-factor=\nslice-params=\nautosel-length=\n")
                                  << "set_autosel_len|0" << "1" << 480 << 480;
    QTest::newRow("wrong types") << QByteArray("[fix]\nscale-factor=@Point(1 2)\nslice-params=7\nautosel-length=@Point(1 2)\n")
                                 << "set_autosel_len|30" << "1" << 480 << 480;
    // 2^32 + 1 once wrapped to the code 1 (factor 2).
    QTest::newRow("scale past 32 bits: the largest, slices at the limits")
        << QByteArray("[fix]\nscale-factor=4294967297\nslice-params=@Point(2147483647 -2147483648)\n")
        << "set_autosel_len|30" << "8" << 1 << 1;
    QTest::newRow("lowest scale code") << QByteArray("[fix]\nscale-factor=-2147483648\n") << "set_autosel_len|30" << "1"
                                       << 480 << 480;
    // NULs inside: the length is the literal's own, not a count by hand.
    static constexpr char garbage[] = "\xff\xfe\x00\x01[fix\n=\n\x80\x81=\xc3\x28\n[fix]\n\x00=\x00\n";
    QTest::newRow("garbage bytes") << QByteArray(garbage, sizeof garbage - 1) << "set_autosel_len|30" << "1" << 480
                                   << 480;
  }
  void a_damaged_settings_file_gives_sane_values() {
    QFETCH(QByteArray, file);
    QFETCH(QString, call);
    QFETCH(QString, scale);
    QFETCH(int, total);
    QFETCH(int, shown);
    write_settings_file(file);
    fixture f;
    QCOMPARE(QString::fromStdString(f.built), call);
    QCOMPARE(child<QComboBox>(*f.w, "select_scale")->currentText(), scale);
    QCOMPARE(child<QSlider>(*f.w, "total_slices")->value(), total);
    QCOMPARE(child<QSlider>(*f.w, "shown_slices")->value(), shown);
  }

  // Choosing "Disabled" greys the range editor only: the combo stays
  // usable, so the channel can be chosen again. Only a catalog without a
  // channel of that kind greys the whole frame.
  void a_disabled_channel_can_be_chosen_again_data() {
    QTest::addColumn<int>("view");
    QTest::addColumn<bool>("has_channel");
    QTest::addColumn<bool>("on");
    QTest::addColumn<bool>("frame");
    QTest::addColumn<bool>("range");
    QTest::newRow("global, \"Disabled\" chosen") << 0 << true << false << true << false;
    QTest::newRow("global, a channel chosen") << 0 << true << true << true << true;
    QTest::newRow("global, none in the catalog") << 0 << false << false << false << false;
    QTest::newRow("close-up, \"Disabled\" chosen") << 1 << true << false << true << false;
    QTest::newRow("close-up, none in the catalog") << 1 << false << false << false << false;
  }
  void a_disabled_channel_can_be_chosen_again() {
    QFETCH(int, view);
    QFETCH(bool, has_channel);
    QFETCH(bool, on);
    QFETCH(bool, frame);
    QFETCH(bool, range);
    fixture f;
    adapter a(f.w);
    {
      auto combo = a.combo(view);
      combo.add("Disabled", 0, !has_channel);
      if (has_channel) combo.add("CH00", 1, true);
    }
    a.ui_enable_channel(view, on);
    const char* names[2][3] = {{"frame_global", "select_global", "xfunc_global"},
                               {"frame_closeup", "select_closeup", "xfunc_closeup"}};
    QWidget* fr = child<QWidget>(*f.w, names[view][0]);
    QCOMPARE(fr->isEnabled(), frame);
    QCOMPARE(child<QWidget>(*f.w, names[view][1])->isEnabledTo(f.w), frame);
    QCOMPARE(child<QWidget>(*f.w, names[view][2])->isEnabledTo(fr) && fr->isEnabled(), range);
  }

  // An exception out of an event handler ends in an error box with its
  // text; the window lives on and takes the next event.
  void an_exception_in_an_event_handler_becomes_an_error_box() {
    auto session = std::make_shared<failing_session>();
    QPointer<Window> w(new Window(session.get()));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto* canvas = child<tulk::fix::Canvas>(*w, "canvas");
    const QPointF at(20, 20);
    QWheelEvent wheel(at, canvas->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &wheel);
    QMessageBox* box = nullptr;
    QTRY_VERIFY((box = [] {
      for (QWidget* t : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(t); b && b->isVisible()) return b;
      return static_cast<QMessageBox*>(nullptr);
    }()));
    QCOMPARE(box->text(), QStringLiteral("no zoom for you"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    box->close();
    QVERIFY(!w.isNull());
    QTest::mousePress(canvas, Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
    QVERIFY(session->take().find("canvas_pressed|1|30|30") != std::string::npos);
    delete w.data();
  }

  // A history whose size was edited to 2^31 - 1 opens the login dialog at
  // once (it used to walk every empty slot) with the newest entries that
  // are strings; other types are left out.
  void a_damaged_login_history_still_opens_the_login_dialog() {
    write_settings_file("[history]\nrepo\\size=2147483647\n"
                        "repo\\2147483647\\repo=ann@h:1/newest\n"
                        "repo\\2147483646\\repo=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x4junk)\n"
                        "repo\\2147483645\\repo=bob@h:2/older\n"
                        "repo\\1\\repo=eve@h:3/oldest\n");
    tulk::login_dialog d(nullptr);
    auto* history = child<QListWidget>(d, "history");
    QStringList shown;
    for (int i = 0; i < history->count(); ++i) shown << history->item(i)->text();
    QCOMPARE(shown, (QStringList{"ann@h:1/newest", "bob@h:2/older"}));
  }

  // The seven actions whose icons only the bundle has: each shows one, in
  // the menus and on the tool bar.
  void the_bundle_s_icons_reach_their_actions() {
    fixture f;
    for (const char* name :
         {"goto_position", "goto_target", "pick_current", "tracing_branch", "tracing_connect", "tracing_end", "tracing_extend"}) {
      const QIcon icon = child<QAction>(*f.w, name)->icon();
      QVERIFY2(!icon.pixmap(32, 32).isNull(), name);
    }
    auto* bar = child<QToolBar>(*f.w, "toolbar");
    for (const char* name : {"tracing_connect", "tracing_extend", "tracing_branch", "tracing_end"}) {
      auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(child<QAction>(*f.w, name)));
      QVERIFY2(button && !button->icon().pixmap(32, 32).isNull(), name);
    }
  }
};

TULK_GUI_TEST_MAIN(window_careless_input_test)

#include "window_careless_input_test.moc"
