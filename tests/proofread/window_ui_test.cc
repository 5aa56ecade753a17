// The real window without a server: the edit-mode table over (stage,
// tier), the shared "fix" display settings, the slice sliders, the menus'
// dialogs, Ctrl+Q and the fps repaint switch.
#include "gui-test.hh"
#include "proofread-test.hh"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QLabel>
#include <QPointer>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include "proofread/canvas.hh"
#include "proofread/display-settings.hh"
#include "proofread/window-priv.hh"
#include "proofread/window.hh"

using tulk::proofread::Window;
using namespace proofread_test;

namespace {

// Gives each test its own window and deletes it on every way out, including the early return of a
// failed QVERIFY or QCOMPARE. The QPointer turns null if the window has already deleted itself,
// and deleting null does nothing, so there is no double delete.
struct window_holder {
  window_holder() : w(new Window()) {}  // Qt ownership: ends itself
  ~window_holder() { delete w.data(); }
  QPointer<Window> w;
};

}  // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data first supplies the
// rows for its namesake. Q_OBJECT in a .cc file is why the .moc is included at the very end.
class window_ui_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The column names must match the QFETCH names in the test below, and the values streamed into a
  // row must follow the order and types of the columns.
  void the_mode_table_sets_label_and_action_groups_data() {
    QTest::addColumn<int>("stage");
    QTest::addColumn<int>("tier");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("edit");
    QTest::addColumn<bool>("proofread");
    struct row {
      const char* name;
      int stage, tier;
      const char* mode;
      bool edit, proofread;
    };
    // The highest tier that still allows editing depends on the stage: 3 at stage 1, 2 at stages 2
    // and 3. Stage 2 with tier 3 is the one row where the two action groups differ: proofreading
    // stays on while editing is off. A negative tier gives no rights, although it is below those
    // limits.
    const row rows[] = {
        {"initial, root", 0, 0, "Readonly", false, false},
        {"open, tier 3", 1, 3, "Edit", true, true},
        {"open, tier 4", 1, 4, "Readonly", false, false},
        {"open, negative tier", 1, -1, "Readonly", false, false},
        {"guarded, tier 2", 2, 2, "Edit", true, true},
        {"guarded, tier 3", 2, 3, "Proofread", false, true},
        {"guarded, tier 4", 2, 4, "Readonly", false, false},
        {"closed, tier 2", 3, 2, "Edit", true, true},
        {"closed, tier 3", 3, 3, "Readonly", false, false},
        {"frozen, root", 4, 0, "Readonly", false, false},
        {"above frozen, tier 9", 5, 9, "Edit", true, true},
    };
    for (const row& r : rows)
      QTest::newRow(r.name) << r.stage << r.tier << QString::fromLatin1(r.mode) << r.edit << r.proofread;
  }
  void the_mode_table_sets_label_and_action_groups() {
    QFETCH(int, stage);
    QFETCH(int, tier);
    QFETCH(QString, mode);
    QFETCH(bool, edit);
    QFETCH(bool, proofread);
    window_holder h;
    auto& ui = h.w->priv()._ui;
    // Called directly, so the table is checked with neither a login nor a shown window.
    h.w->priv().apply_edit_mode(stage, tier);
    QCOMPARE(ui.mode->text(), mode);
    for (QAction* a : {ui.goto_next_cube, ui.neuron_create, ui.resolve_error, ui.tracing_connect, ui.tracing_extend,
                       ui.tracing_branch, ui.tracing_delete})
      QVERIFY2(a->isEnabled() == edit, a->objectName().toLatin1().constData());
    // The hidden mark actions follow too, but Qt reports a hidden action
    // as disabled whatever its own state.
    for (QAction* a : {ui.report_error, ui.reopen_error, ui.tracing_end, ui.tracing_end_as,
                       ui.tracing_examine})
      QVERIFY2(a->isEnabled() == proofread, a->objectName().toLatin1().constData());
    // These belong to neither group and must stay enabled in each row, the read-only ones
    // included.
    for (QAction* a : {ui.goto_target, ui.view_refresh, ui.file_quit, ui.help_about}) QVERIFY(a->isEnabled());
  }

  void the_form_has_its_menus_and_shortcuts() {
    window_holder h;
    auto& ui = h.w->priv()._ui;
    QCOMPARE(h.w->windowTitle(), QStringLiteral("Proofread"));
    // A sequence of two strokes, V and then S, not a combination held together.
    QCOMPARE(ui.view_slice->shortcut(), QKeySequence(QStringLiteral("V, S")));
    QCOMPARE(ui.file_quit->menuRole(), QAction::QuitRole);
    // Hidden is not removed: act_rec_mark1 still appears in the tracing list below, because a
    // menu's actions() also returns invisible entries.
    QVERIFY(!ui.act_rec_mark1->isVisible() && !ui.pick_current->isVisible());
    QStringList menus;
    for (QAction* a : ui.menubar->actions()) menus << a->text();
    QCOMPARE(menus, (QStringList{"&File", "&Edit", "&Tracing", "&View", "&Help"}));
    QStringList tracing;
    // Separators are written as "|", so the comparison fixes the grouping as well as the order of
    // the actions.
    for (QAction* a : ui.menu_tracing->actions()) tracing << (a->isSeparator() ? QStringLiteral("|") : a->objectName());
    QCOMPARE(tracing, (QStringList{"tracing_connect", "|", "tracing_extend", "tracing_branch", "|", "tracing_end",
                                   "tracing_end_as", "|", "act_rec_mark1", "act_rec_mark0", "|", "tracing_delete",
                                   "|", "tracing_examine"}));
  }

  // Renders each icon instead of asking whether it is null: a QIcon made from a path that cannot
  // be loaded may count as non-null and still yield an empty pixmap.
  void the_tracing_actions_carry_the_bundles_icons() {
    window_holder h;
    auto& ui = h.w->priv()._ui;
    for (QAction* a : {ui.tracing_connect, ui.tracing_extend, ui.tracing_branch, ui.tracing_end, ui.goto_target,
                       ui.pick_current})
      QVERIFY2(!a->icon().pixmap(32).isNull(), a->objectName().toLatin1().constData());
  }

  void set_args_sets_title_and_examine() {
    window_holder h;
    Window::Args a;
    a.user = "ann";
    a.host = "lab.example.org";
    a.port = 4433;
    a.repo = "demo";
    a.examine_enabled = false;
    h.w->set_args(std::move(a));
    // The [*] is Qt's placeholder for the modified mark. windowTitle() returns it unexpanded, so
    // it belongs in the expected text.
    QCOMPARE(h.w->windowTitle(), QStringLiteral("ann@lab.example.org:4433/demo[*]"));
    QVERIFY(!h.w->priv()._ui.tracing_examine->isEnabled());
    QVERIFY(h.w->priv()._args.has_value());
  }

  void display_settings_load_data() {
    QTest::addColumn<QVariant>("scale");
    QTest::addColumn<QVariant>("slices");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("factor");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("total");
    // An invalid QVariant means that the key is not written at all, which tests the defaults.
    const QVariant none;
    QTest::newRow("nothing stored") << none << none << "1" << 0 << 480 << 480;
    // The stored number is the canvas factor, counted from 0, while the label is one higher: 2
    // selects "3". Out-of-range numbers go to the nearest end, so 7 becomes factor 3 with label
    // "4", and -3 becomes factor 0 with label "1".
    QTest::newRow("stored 7 selects 4") << QVariant(7) << none << "4" << 3 << 480 << 480;
    QTest::newRow("stored 2") << QVariant(2) << none << "3" << 2 << 480 << 480;
    QTest::newRow("a negative value is nearest 1") << QVariant(-3) << none << "1" << 0 << 480 << 480;
    QTest::newRow("a text value is ignored") << QVariant(QStringLiteral("3")) << none << "1" << 0 << 480 << 480;
    // The point holds shown slices in x and total slices in y. Both end within 0 to 480, and shown
    // never exceeds total: (300, 200) gives 200/200, while (100, 200) is kept as it is.
    QTest::newRow("(600, 500) loads 480/480") << none << QVariant(QPoint(600, 500)) << "1" << 0 << 480 << 480;
    QTest::newRow("(300, 200) loads 200/200") << none << QVariant(QPoint(300, 200)) << "1" << 0 << 200 << 200;
    QTest::newRow("(100, 200)") << none << QVariant(QPoint(100, 200)) << "1" << 0 << 100 << 200;
    QTest::newRow("negative counts clamp to 0") << none << QVariant(QPoint(-5, -5)) << "1" << 0 << 0 << 0;
    QTest::newRow("text slices load 480/480") << none << QVariant(QStringLiteral("1,2")) << "1" << 0 << 480 << 480;
  }
  void display_settings_load() {
    QFETCH(QVariant, scale);
    QFETCH(QVariant, slices);
    QFETCH(QString, label);
    QFETCH(int, factor);
    QFETCH(int, shown);
    QFETCH(int, total);
    // Declared before the store so that it is destroyed after it; the store can still write its
    // file before the folder goes.
    QTemporaryDir dir;
    QSettings store(dir.filePath("fix.ini"), QSettings::IniFormat);
    store.beginGroup("fix");
    if (scale.isValid()) store.setValue("scale-factor", scale);
    if (slices.isValid()) store.setValue("slice-params", slices);
    // Back to the root, because the loader is handed the store without an open group and finds the
    // "fix" keys from there.
    store.endGroup();
    window_holder h;
    Window::PRIV& p = h.w->priv();
    // The store that took the values also returns them, so an int is still an int here. Text
    // parsed from a file is the subject of the next test.
    p.load_display_settings(store);
    QCOMPARE(p._ui_display.select_scale->count(), 4);
    QCOMPARE(p._ui_display.select_scale->currentText(), label);
    QCOMPARE(p._ui.canvas->scale_factor(), factor);
    QCOMPARE(p._ui_display.shown_slices->value(), shown);
    QCOMPARE(p._ui_display.total_slices->value(), total);
    // The canvas must agree with the sliders. Its counts are unsigned and QCOMPARE wants equal
    // types, hence the casts.
    QCOMPARE(static_cast<int>(p._ui.canvas->slice_shown()), shown);
    QCOMPARE(static_cast<int>(p._ui.canvas->slice_total()), total);
    QVERIFY(!p._ui_display.button_box->isEnabled());
  }

  void an_ini_store_gives_text_and_the_default_scale() {
    QTemporaryDir dir;
    const QString path = dir.filePath("fix.ini");
    {
      // The enclosing block closes the file, and so flushes it, before QSettings reads the path.
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("[fix]\nscale-factor=2\nslice-params=@Point(100 200)\n");
    }
    QSettings store(path, QSettings::IniFormat);
    window_holder h;
    Window::PRIV& p = h.w->priv();
    p.load_display_settings(store);
    // QSettings returns a plain ini value as text, so the 2 is ignored like the text row above and
    // the factor stays 0. The @Point form is decoded into a QPoint, so the slices do load.
    QCOMPARE(p._ui.canvas->scale_factor(), 0);
    QCOMPARE(p._ui_display.shown_slices->value(), 100);
    QCOMPARE(p._ui_display.total_slices->value(), 200);
  }

  void the_slice_sliders_pull_each_other() {
    window_holder h;
    Window::PRIV& p = h.w->priv();
    QSlider& total = *p._ui_display.total_slices;
    QSlider& shown = *p._ui_display.shown_slices;
    total.setValue(480);
    shown.setValue(300);
    // Shown may not exceed total, and the slider moved last wins: lowering total to 200 pulls
    // shown down from 300, and raising shown to 400 then pushes total up from 200.
    total.setValue(200);
    QCOMPARE(shown.value(), 200);
    QCOMPARE(p._ui.canvas->slice_shown(), 200u);
    QCOMPARE(p._ui.canvas->slice_total(), 200u);
    shown.setValue(400);
    QCOMPARE(total.value(), 400);
    QCOMPARE(p._ui.canvas->slice_total(), 400u);
  }

  void menus_show_their_dialogs_and_ctrl_q_ends_with_0() {
    QPointer<Window> w = new Window();  // Qt ownership: ends itself
    w->show();
    script s;
    // Each step names a condition to wait for and what to do once it holds. The dialogs appear
    // through the event loop, so the steps cannot simply be written one after another.
    s.then("Login", [] { return shown("Login") != nullptr; },
           [&] {
             // Calling the slot by name works on a plain QObject pointer, so no dialog class is
             // needed here.
             QMetaObject::invokeMethod(shown("Login"), "reject");
             w->priv()._ui.view_config->trigger();
           })
        .then("Display Settings", [] { return shown("Display Settings") != nullptr; },
              [&] {
                // A failing QVERIFY returns from this lambda only. About is then never opened, and
                // the script stays at its next step.
                QVERIFY(w->priv()._ui.file_open->isEnabled());
                w->priv()._ui.help_about->trigger();
              })
        .then("About", [] { return shown("About") != nullptr; },
              [&] {
                shown("About")->close();
                shown("Display Settings")->close();
                // A shortcut fires only in the active window, and activation may arrive later, so
                // the key press has a step of its own that waits for it.
                w->activateWindow();
              })
        .then("window active", [&] { return QApplication::activeWindow() == w; },
              [&] { QTest::keyClick(w.data(), Qt::Key_Q, Qt::ControlModifier); })
        .then("window gone", [&] { return w.isNull(); });
    const int code = s.run();
    // Checked before the exit code, so that a stuck run reports the step it was waiting for.
    QVERIFY2(s.finished(), s.waiting_for().constData());
    QCOMPARE(code, 0);
  }

  // Case does not matter, and a comma or a space separates words. A letter or digit directly
  // beside the word, as in "xfps" or "fps2", prevents the match.
  void fps_is_a_whole_word_of_tulk_debug_data() {
    QTest::addColumn<QByteArray>("debug");
    QTest::addColumn<bool>("fps");
    QTest::newRow("FPS") << QByteArray("FPS") << true;
    QTest::newRow("1,fps") << QByteArray("1,fps") << true;
    QTest::newRow("Fps and more") << QByteArray("Fps more") << true;
    QTest::newRow("fps2") << QByteArray("fps2") << false;
    QTest::newRow("xfps") << QByteArray("xfps") << false;
    QTest::newRow("1") << QByteArray("1") << false;
  }
  void fps_is_a_whole_word_of_tulk_debug() {
    QFETCH(QByteArray, debug);
    QFETCH(bool, fps);
    const QByteArray saved = qgetenv("TULK_DEBUG");
    qputenv("TULK_DEBUG", debug);
    tulk::proofread::Canvas canvas;
    // Restored before the check, since a failing QCOMPARE returns at once and would leave the
    // changed variable to later tests. The canvas must therefore have read it while being
    // constructed.
    qputenv("TULK_DEBUG", saved);
    QCOMPARE(canvas.fps_timer_running(), fps);
  }
};

TULK_GUI_TEST_MAIN(window_ui_test)

#include "window_ui_test.moc"
