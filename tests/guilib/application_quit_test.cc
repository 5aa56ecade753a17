// Quit requests, the singleton's life and the library's small utilities.
#include "gui-test.hh"

#include "guilib/application.hh"

#include <QCloseEvent>
#include <QDialog>
#include <QMainWindow>
#include <QMatrix4x4>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSurfaceFormat>
#include <QTimer>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

using tulk::Application;

namespace {

// Ends the loop after 20 s at the latest. 99 differs from 0 for a quit and from the 7 that
// request_quit_in_loop uses, so the three endings can be told apart.
void guard_loop() { QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(99); }); }

// A main window that answers close requests as told and counts them.
class window : public QMainWindow {
 public:
  explicit window(bool accept) : _accept(accept) {}
  // Counts refused requests as well as accepted ones.
  int asked = 0;

 protected:
  // An ignored close event leaves the window open and visible, which is how a refusal is seen from
  // outside.
  void closeEvent(QCloseEvent* e) override {
    ++asked;
    e->setAccepted(_accept);
  }

 private:
  bool _accept;
};

// Posts a quit request once the loop runs and reports what stayed.
struct quit_run {
  // Stays -1 until exec() has returned.
  int code = -1;
  bool loop_kept_running = false;
};

// Needs a live Application. A quit that goes through ends exec() with 0 before the 300 ms timer
// fires, giving {0, false}. A refused one lets the timer end the loop, giving {7, true}.
quit_run request_quit_in_loop() {
  quit_run out;
  auto ex = Application::instance()->get_executor();
  boost::asio::post(ex, [] { Application::request_quit(); });
  // Reached only when the quit request left the loop running.
  QTimer::singleShot(300, qApp, [&] {
    out.loop_kept_running = true;
    QCoreApplication::exit(7);
  });
  guard_loop();
  out.code = Application::exec();
  return out;
}

// A program whose first window asks to quit once the loop runs, or whose
// window cannot be made.
class program : public tulk::GuiProgram {
 public:
  explicit program(bool fail) : _fail(fail) {}
  int init(int, char**) override { return 0; }
  // Throws before anything is made when told to fail. Otherwise the quit is posted here but runs
  // once the loop does, after the caller has received the window and had time to show it.
  QWidget* start_window() override {
    if (_fail) throw std::runtime_error("no window");
    window_made = true;
    _window = std::make_unique<window>(true);
    boost::asio::post(Application::instance()->get_executor(), [this] {
      // Read before the quit request, which closes and deletes the window.
      shown = _window->isVisible();
      // Must come before request_quit(): with the pointer still held here, the window would be
      // deleted a second time along with the program.
      _window.release();  // the quit request deletes it
      Application::request_quit();
    });
    return _window.get();
  }
  bool window_made = false;
  bool shown = false;

 private:
  bool _fail;
  std::unique_ptr<window> _window;
};

}  // namespace

class QuitTest : public QObject {
  Q_OBJECT

 private slots:
  void quit_without_windows_quits_at_once() {
    Application::use app;
    const quit_run r = request_quit_in_loop();
    QCOMPARE(r.code, 0);
    QVERIFY(!r.loop_kept_running);
  }

  void quit_with_only_other_windows_quits() {
    Application::use app;
    // Declared after the Application, so it is destroyed first; a widget must not outlive its
    // QApplication. As a QDialog it is no main window and must not hold up the quit.
    QDialog dialog;
    dialog.show();
    const quit_run r = request_quit_in_loop();
    QCOMPARE(r.code, 0);
    QVERIFY(!r.loop_kept_running);
  }

  void two_accepting_main_windows_are_closed_and_deleted() {
    Application::use app;
    // release() gives up ownership, so nothing here deletes the window. The QPointer turns null
    // when it is deleted, which makes the deletion visible below.
    QPointer<window> first = std::make_unique<window>(true).release();  // deleted by the quit request
    QPointer<window> second = std::make_unique<window>(true).release();
    first->show();
    second->show();
    tulk_gui_test::stderr_capture capture;
    const quit_run r = request_quit_in_loop();
    const auto lines = tulk_gui_test::debug_texts(capture.take());
    QCOMPARE(r.code, 0);
    QVERIFY(!r.loop_kept_running);
    QVERIFY(first.isNull());
    QVERIFY(second.isNull());
    QVERIFY(std::find(lines.begin(), lines.end(), "quit request") != lines.end());
    // rfind with position 0 tests for a prefix: a line starting with "try: " is enough, whatever
    // follows.
    QVERIFY(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("try: ", 0) == 0; }));
  }

  void a_refusing_main_window_stops_the_quit_request() {
    Application::use app;
    // Kept in a unique_ptr, unlike the accepting windows: a refusing window is not deleted by the
    // request, so the test has to do it.
    auto refusing = std::make_unique<window>(false);
    refusing->show();
    const quit_run r = request_quit_in_loop();
    QVERIFY(r.loop_kept_running);
    // 7 comes from the timer in request_quit_in_loop, so the loop was still running after the
    // refusal.
    QCOMPARE(r.code, 7);
    QCOMPARE(refusing->asked, 1);
    QVERIFY(refusing->isVisible());
  }

  void windows_after_a_refusing_one_stay_open() {
    Application::use app;
    // Top-level widgets come in no promised order: whichever main window is
    // asked first, the walk stops at the refusal.
    QPointer<window> accepting = std::make_unique<window>(true).release();
    auto refusing = std::make_unique<window>(false);
    accepting->show();
    refusing->show();
    const quit_run r = request_quit_in_loop();
    QVERIFY(r.loop_kept_running);
    QCOMPARE(refusing->asked, 1);
    QVERIFY(refusing->isVisible());
    // Two outcomes are right. If the accepting window came first, it was closed and deleted, and
    // the pointer is null. If the refusing one came first, this one must not have been asked, and
    // nobody else will delete it.
    if (accepting) {
      QCOMPARE(accepting->asked, 0);
      // Deletes the window at the end of this block, while the Application still exists.
      std::unique_ptr<window> gone(accepting.data());
    }
  }

  void create_destroy_create_again() {
    // Instances are made by hand in this test, so none may be left over from an earlier one.
    QVERIFY(Application::_instance == nullptr);
    Application::create_instance();
    Application* first = Application::instance();
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Tulk"));
    QCOMPARE(QCoreApplication::organizationDomain(), QStringLiteral("tulk.example.org"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Tulk"));
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.1.0.11"));
    QVERIFY(!QApplication::windowIcon().isNull());
    QCOMPARE(QSurfaceFormat::defaultFormat().profile(), QSurfaceFormat::CoreProfile);
    QCOMPARE(QSurfaceFormat::defaultFormat().majorVersion(), 3);
    QCOMPARE(QSurfaceFormat::defaultFormat().minorVersion(), 3);
    // Qt wants this attribute set before the application object is constructed, so create_instance
    // has to see to it.
    QVERIFY(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
    // The cast by name must give the address of the base part, as static_cast does. Returning the
    // object's own address would be wrong for a base that does not lie at its start.
    QCOMPARE(first->qt_metacast("boost::asio::execution_context"),
             static_cast<void*>(static_cast<boost::asio::execution_context*>(first)));
    QCOMPARE(first->qt_metacast("QApplication"), static_cast<void*>(static_cast<QApplication*>(first)));
    Application::destroy_instance();
    QVERIFY(Application::_instance == nullptr);
    // Qt's own pointer has to be cleared too, as a process can hold one QCoreApplication at a time
    // and a second is made next.
    QVERIFY(QCoreApplication::instance() == nullptr);
    Application::create_instance();
    QVERIFY(Application::instance() != nullptr);
    QCOMPARE(static_cast<QCoreApplication*>(Application::instance()), QCoreApplication::instance());
    bool ran = false;
    // Runs a handler through the second instance, so that the loop and executor are shown to work
    // again and not just to exist.
    boost::asio::post(Application::instance()->get_executor(), [&] {
      ran = true;
      QCoreApplication::quit();
    });
    guard_loop();
    QCOMPARE(Application::exec(), 0);
    QVERIFY(ran);
    // No Application::use holds this instance, so it must be destroyed by hand for the tests that
    // follow.
    Application::destroy_instance();
  }

  void a_gui_program_shows_its_window_and_runs_until_quit() {
    QCOMPARE(Application::_inst_refc, 0);
    program p(false);
    QCOMPARE(p.run(), 0);
    QVERIFY(p.window_made);
    QVERIFY(p.shown);
    // run() has to give back the use it took, and with the last use the instance goes.
    QCOMPARE(Application::_inst_refc, 0);
    QVERIFY(Application::_instance == nullptr);
  }

  void a_gui_program_whose_window_fails_gives_the_application_back() {
    program p(true);
    // The exception must reach the caller, and the use taken by run() must be given back on the
    // way out.
    QVERIFY_EXCEPTION_THROWN(p.run(), std::runtime_error);
    QCOMPARE(Application::_inst_refc, 0);
    QVERIFY(Application::_instance == nullptr);
  }

  void the_translations_folder_of_a_build_tree() {
    // Opened before the Application is made, since the line looked for is printed during its
    // construction.
    tulk_gui_test::stderr_capture capture;
    Application::use app;
    const auto lines = tulk_gui_test::debug_texts(capture.take());
    const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("1,: ", 0) == 0; });
    QVERIFY(line != lines.end());
    // Compares the end of the path alone, as what comes before it depends on where the tree lies.
    QVERIFY2(QString::fromStdString(*line).endsWith(QStringLiteral("/source/guilib/translations")), line->c_str());
  }

  // The count goes 1, 2, 1, 0. The inner use shares the outer one's instance, and the instance
  // lives until the count is back at 0.
  void uses_are_counted() {
    QCOMPARE(Application::_inst_refc, 0);
    {
      Application::use outer;
      Application* a = Application::instance();
      {
        Application::use inner;
        QCOMPARE(Application::_inst_refc, 2);
        QCOMPARE(Application::instance(), a);
      }
      QCOMPARE(Application::_inst_refc, 1);
      QVERIFY(Application::_instance != nullptr);
    }
    QCOMPARE(Application::_inst_refc, 0);
    QVERIFY(Application::_instance == nullptr);
  }

  void dump_matrix_of_the_identity() {
    tulk_gui_test::stderr_capture capture;
    tulk::dumpMatrix("view", QMatrix4x4());
    QCOMPARE(QString::fromStdString(capture.take()),
             QStringLiteral("view: \n"
                            "   1.000000, 0.000000, 0.000000, 0.000000, \n"
                            "   0.000000, 1.000000, 0.000000, 0.000000, \n"
                            "   0.000000, 0.000000, 1.000000, 0.000000, \n"
                            "   0.000000, 0.000000, 0.000000, 1.000000, \n"));
  }

  void dump_matrix_prints_rows_in_column_order() {
    // This constructor takes its values row by row, while QMatrix4x4 stores them column by column.
    // Printing the storage as it lies would begin with 1, 5, 9, 13; the expected first line is 1,
    // 2, 3, 4.
    QMatrix4x4 m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16.5);
    tulk_gui_test::stderr_capture capture;
    tulk::dumpMatrix("m", m);
    const std::string out = capture.take();
    QVERIFY(out.find("   1.000000, 2.000000, 3.000000, 4.000000, \n") != std::string::npos);
    QVERIFY(out.find("   13.000000, 14.000000, 15.000000, 16.500000, \n") != std::string::npos);
  }

  void show_error_is_modal_with_ok() {
    Application::use app;
    QString title, text;
    bool modal = false;
    // Must be set before showError, which does not return while the box is open: the timer fires
    // inside the box's own event loop.
    QTimer::singleShot(0, qApp, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
          title = box->windowTitle();
          text = box->text();
          modal = box->isModal();
          QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
          // Closes the box, which lets showError return and the checks below run.
          box->button(QMessageBox::Ok)->click();
        }
    });
    tulk::showError(QStringLiteral("Could not save."), nullptr);
    QCOMPARE(title, QStringLiteral("Error"));
    QCOMPARE(text, QStringLiteral("Could not save."));
    QVERIFY(modal);
  }
};

TULK_GUI_TEST_MAIN_NOAPP(QuitTest)
#include "application_quit_test.moc"
