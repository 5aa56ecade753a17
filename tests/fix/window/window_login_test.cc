// The real window and session against a real tulk-vovoro over TLS, each
// run to the end of the program's loop: the login dialog, the password
// dialog, a refused login's box and the retry box of a closed port.
#include "gui-test.hh"
#include "proofread-test.hh"

#include <QAction>
#include <QPointer>
#include <QTest>

#include "guilib/exit-status.hh"
#include "fix/window.hh"

using tulk::fix::Window;
using namespace proofread_test;

namespace {

// Points at the CA that lives in main, because test slots take no arguments. It is set before the
// first slot runs and is valid until main returns.
tulk_test::TestCA* the_ca = nullptr;

// ann is used for the password dialog. lock is refused even though its test passes the right
// password, so that refusal is about the account.
const std::vector<account> kAccounts{{"root", 0, "rootpw"}, {"ann", 2, "annpw"}, {"lock", 10, "lockpw"}};

// The proofreader's server with an image catalog for the editor.
struct editor_server : real_server {
  // Writes the catalog before start() is called, so it is in place when the server comes up. Its
  // name, demo, is the repo the tests log in to.
  editor_server() : real_server(*the_ca, kAccounts) {
    tulk_test::write_file(conf() / "DATA" / "demo.catalog", "[A]\nlocation=a.nrrd\nsize=10 10 10\n");
  }
};

// An empty password is allowed: it makes the session ask for one in a dialog. The last member, the
// data, stays empty.
tulk::fix::Session::Args args_for(const std::string& user, std::uint16_t port, const std::string& password) {
  return {user, password, "127.0.0.1", port, "demo", {}};
}

// A window made and shown the way main does it; it ends itself.
QPointer<Window> open_window(std::optional<tulk::fix::Session::Args> args) {
  QPointer<Window> w = Window::create(std::move(args));
  w->show();
  return w;
}

// Returns false for a window that has already ended, since the QPointer is then null. The scripts
// can therefore use it as a condition while the window may be closing.
bool enabled(QPointer<Window>& w, const char* action) {
  auto* a = w ? w->findChild<QAction*>(action) : nullptr;
  return a && a->isEnabled();
}

// The tests take file_props becoming enabled as the sign that the login went through and the repo
// is open.
bool opened(QPointer<Window>& w) { return enabled(w, "file_props"); }

// Ends the program's loop from inside a step so that s.run() returns. The tests that expect status
// 1 need no such call, because closing the box ends the window.
void quit() { tulk::Application::request_quit(); }

}  // namespace

class window_login_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void no_argument_shows_login_which_opens_again_after_cancel() {
    editor_server server;
    QVERIFY(server.start());
    QPointer<Window> w = open_window(std::nullopt);
    // Each step names what it waits for, then gives the condition and what to do once it holds.
    // The lambdas hold references to locals, so the script has to run within this scope.
    script s;
    s.then("Login", [] { return shown("Login") != nullptr; },
           [&] {
             QCOMPARE(w->windowTitle(), QStringLiteral("Fix"));
             QVERIFY(!enabled(w, "file_open"));
             QMetaObject::invokeMethod(shown("Login"), "reject");
           })
        .then("file_open again", [&] { return enabled(w, "file_open"); },
              [&] { w->findChild<QAction*>("file_open")->trigger(); })
        .then("Login again", [] { return shown("Login") != nullptr; },
              [&] {
                // shown() gives a plain QWidget, hence accept and reject are invoked by name as
                // slots of the dialog.
                QWidget* d = shown("Login");
                type_into(d, "repo", QStringLiteral("127.0.0.1:%1/demo").arg(server.port));
                type_into(d, "user", QStringLiteral("root"));
                type_into(d, "pass", QStringLiteral("rootpw"));
                QMetaObject::invokeMethod(d, "accept");
              })
        .then("opened", [&] { return opened(w); },
              [&] {
                QCOMPARE(w->windowTitle(), QStringLiteral("root@127.0.0.1:%1/demo[*]").arg(server.port));
                QVERIFY(!any_box_shown());
                quit();
              });
    // The status alone would not show that every step ran: a loop that ended early could also give
    // 0. finished() settles that, and the message names the step still waiting.
    QCOMPARE(tulk::final_status(s.run()), 0);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }

  void password_prompts_and_a_cancel_keeps_the_window() {
    editor_server server;
    QVERIFY(server.start());
    // The empty password brings up the first prompt. The wrong one then brings the dialog back as
    // "Login Error", and cancelling that must enable file_open again.
    QPointer<Window> w = open_window(args_for("ann", server.port, ""));
    script s;
    s.then("Authentication Required", [] { return shown("Authentication Required") != nullptr; },
           [&] {
             QWidget* d = shown("Authentication Required");
             type_into(d, "passwd", QStringLiteral("wrong"));
             QMetaObject::invokeMethod(d, "accept");
           })
        .then("Login Error", [] { return shown("Login Error") != nullptr; },
              [&] { QMetaObject::invokeMethod(shown("Login Error"), "reject"); })
        .then("back at the start", [&] { return enabled(w, "file_open"); },
              [&] {
                QVERIFY(!w.isNull());
                QVERIFY(!any_box_shown());
                quit();
              });
    QCOMPARE(tulk::final_status(s.run()), 0);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }

  void a_closed_port_offers_retry_which_opens_once_the_server_listens() {
    // The server object exists but does not listen yet, so the first connection to this port fails
    // and brings up the box.
    const std::uint16_t port = free_port();
    editor_server server;
    QPointer<Window> w = open_window(args_for("root", port, "rootpw"));
    script s;
    s.then("Error", [] { return shown_box("Error") != nullptr; },
           [&] {
             QCOMPARE(w->windowTitle(), QStringLiteral("root@127.0.0.1:%1/demo[*]").arg(port));
             QMessageBox* box = shown_box("Error");
             QVERIFY(box->button(QMessageBox::Retry) && box->button(QMessageBox::Close));
             // The server has to listen before Return is pressed. Return must mean Retry here:
             // with Close the window would end and "opened" would never come.
             QVERIFY(server.start(port));
             QTest::keyClick(box, Qt::Key_Return);
           })
        .then("opened", [&] { return opened(w); }, [] { quit(); });
    QCOMPARE(tulk::final_status(s.run()), 0);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }

  // Both end the program with status 1; kept last, since the mark stays.
  void a_locked_account_is_critical_and_ends_with_failure() {
    editor_server server;
    QVERIFY(server.start());
    QPointer<Window> w = open_window(args_for("lock", server.port, "lockpw"));
    script s;
    s.then("Critical Error", [] { return shown_box("Critical Error") != nullptr; },
           [&] {
             QMessageBox* box = shown_box("Critical Error");
             QCOMPARE(box->text(), QStringLiteral("Login error."));
             QCOMPARE(box->informativeText(), QStringLiteral("User locked."));
             click(box, QMessageBox::Close);
           })
        .then("window gone", [&] { return w.isNull(); });
    QCOMPARE(tulk::final_status(s.run()), 1);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }

  void escape_on_the_retry_box_ends_with_failure() {
    // No server is started for this port. Escape has to count as Close, which ends the window and
    // marks the run as failed.
    QPointer<Window> w = open_window(args_for("root", free_port(), "rootpw"));
    script s;
    s.then("Error", [] { return shown_box("Error") != nullptr; },
           [&] { QTest::keyClick(shown_box("Error"), Qt::Key_Escape); })
        .then("window gone", [&] { return w.isNull(); });
    QCOMPARE(tulk::final_status(s.run()), 1);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }
};

int main(int argc, char** argv) {
  // Comes before the application object, since Qt chooses its platform plugin from the environment
  // when that object is built.
  tulk_gui_test::prepare_environment();
  // Trusted before the application makes its TLS context.
  tulk_test::TestCA ca;
  ca.trust();
  the_ca = &ca;
  // Declared after ca, so it is destroyed before it: the CA outlives the application that trusts
  // it.
  tulk::Application::use app;
  window_login_test tc;
  return QTest::qExec(&tc, argc, argv);
}

#include "window_login_test.moc"
