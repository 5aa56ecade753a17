// The real window against a real tulk-vovoro over TLS: the login dialog,
// the password dialog, the boxes of a refused or failed login and the
// connection's retry box, each followed to the end of the program.
#include "gui-test.hh"
#include "proofread-test.hh"

#include <QAction>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "guilib/exit-status.hh"
#include "proofread/window-priv.hh"
#include "proofread/window.hh"

using tulk::proofread::Window;
using namespace proofread_test;

namespace {

// Not owned: main points this at a TestCA on its own stack before the tests run, so the tests
// dereference it without a null check.
tulk_test::TestCA* the_ca = nullptr;

// Each entry is user, tier, password. The row "tier 10" below logs in as lock with its right
// password and still expects to be refused, so that tier must stay 10. The passwords typed or
// passed in the tests have to match these, except where a refusal is wanted.
const std::vector<account> kAccounts{{"root", 0, "rootpw"}, {"ann", 2, "annpw"}, {"lock", 10, "lockpw"}};

// The repository is the same for all callers. An empty password is passed on as it is, and that is
// what makes the window ask for one before it connects.
Window::Args args_for(const std::string& user, const std::string& host, std::uint16_t port,
                      const std::string& password) {
  Window::Args a;
  a.user = user;
  a.host = host;
  a.port = port;
  a.repo = "demo";
  a.password = password;
  a.examine_enabled = true;
  return a;
}

// A window shown the way main shows it.
QPointer<Window> open_window(std::optional<Window::Args> args) {
  // The caller gets a QPointer because the window deletes itself: the pointer then turns null,
  // which the tests use as the sign that the window is gone. A raw pointer would dangle.
  auto* w = new Window();  // ends itself, as in the program
  // With no arguments set_args is not called at all, which is the case that brings up the Login
  // dialog.
  if (args) w->set_args(std::move(*args));
  w->show();
  return w;
}

// Ends the loop the way Ctrl+Q does.
void quit() { tulk::Application::request_quit(); }

}  // namespace

// Each test lists steps in a script, a condition to wait for and an action to take once it holds,
// and then runs the event loop through run(). A check that fails inside a step returns from that
// lambda only, skipping the rest of the step, so finished() is verified after the loop to catch
// steps that were never reached. A slot ending in _data supplies the rows for the slot it is named
// after.
class window_login_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void no_argument_shows_the_login_dialog_and_logs_in() {
    real_server server(*the_ca, kAccounts);
    QVERIFY(server.start());
    QPointer<Window> w = open_window(std::nullopt);
    script s;
    s.then("Login", [] { return shown("Login") != nullptr; },
           [&] {
             QCOMPARE(w->windowTitle(), QStringLiteral("Proofread"));
             QWidget* d = shown("Login");
             // Host, port and repository go into one field. With port 5000 it reads
             // localhost:5000/demo, and the title after login becomes root@localhost:5000/demo[*].
             type_into(d, "repo", QStringLiteral("localhost:%1/demo").arg(server.port));
             type_into(d, "user", QStringLiteral("root"));
             type_into(d, "pass", QStringLiteral("rootpw"));
             QMetaObject::invokeMethod(d, "accept");
           })
        .then("logged in", [&] { return w && w->priv().logged_in(); },
              [&] {
                // windowTitle() returns the [*] literally; it is Qt's placeholder for the modified
                // mark and is replaced only on display.
                QCOMPARE(w->windowTitle(), QStringLiteral("root@localhost:%1/demo[*]").arg(server.port));
                QVERIFY(!any_box_shown());
                quit();
              });
    QCOMPARE(s.run(), 0);
    QVERIFY2(s.finished(), s.waiting_for().constData());
    QVERIFY(w.isNull());
  }

  void no_password_asks_before_connecting() {
    // Nothing listens on the port: a connection attempt would bring the
    // retry box instead of the password dialog.
    QPointer<Window> w = open_window(args_for("root", "127.0.0.1", free_port(), ""));
    script s;
    s.then("Authentication Required", [] { return shown("Authentication Required") != nullptr; },
           [&] {
             QVERIFY(!any_box_shown());
             QWidget* d = shown("Authentication Required");
             QVERIFY(d->findChild<QWidget*>("url") != nullptr);
             QMetaObject::invokeMethod(d, "reject");
           })
        .then("window gone", [&] { return w.isNull(); });
    QCOMPARE(s.run(), 0);
    QVERIFY2(s.finished(), s.waiting_for().constData());
    // Declining to give a password is a normal end, unlike closing an error box, which the tests
    // below expect to give status 1.
    QVERIFY(!tulk::ended_by_failure());
  }

  // The wrong password comes with the arguments, so the first dialog to appear is already Login
  // Error, and the retry happens from within it.
  void a_wrong_password_asks_again_and_the_right_one_logs_in() {
    real_server server(*the_ca, kAccounts);
    QVERIFY(server.start());
    QPointer<Window> w = open_window(args_for("ann", "127.0.0.1", server.port, "wrong"));
    script s;
    s.then("Login Error", [] { return shown("Login Error") != nullptr; },
           [&] {
             QWidget* d = shown("Login Error");
             type_into(d, "passwd", QStringLiteral("annpw"));
             QMetaObject::invokeMethod(d, "accept");
           })
        .then("logged in", [&] { return w && w->priv().logged_in(); },
              [&] {
                QVERIFY(!any_box_shown());
                quit();
              });
    QCOMPARE(s.run(30000), 0);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }

  // Nothing listens on this port either, so the error cannot come from a server: the empty
  // password is turned down locally.
  void an_empty_password_asks_again() {
    QPointer<Window> w = open_window(args_for("root", "127.0.0.1", free_port(), ""));
    script s;
    s.then("Authentication Required", [] { return shown("Authentication Required") != nullptr; },
           [&] { QMetaObject::invokeMethod(shown("Authentication Required"), "accept"); })
        .then("Login Error: Empty.", [] { return shown("Login Error") != nullptr; },
              [&] {
                auto* err = shown("Login Error")->findChild<QLabel*>("err_msg");
                QVERIFY(err != nullptr);
                QCOMPARE(err->text(), QStringLiteral("Empty."));
                // Quits with the Login Error dialog still open; the loop must end with 0 all the
                // same.
                quit();
              });
    QCOMPARE(s.run(), 0);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }

  void a_locked_user_or_an_unknown_host_is_critical_and_ends_with_failure_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("info");
    QTest::newRow("tier 10") << "lock" << "127.0.0.1" << "Login error." << "User locked.";
    // The .invalid domain is reserved and never resolves. The password passed is not root's, but
    // the lookup fails before it could matter. The empty info means that the informative text is
    // only required to be non-empty.
    QTest::newRow("unknown host") << "root" << "no-such-host.invalid" << "Unable to look up `no-such-host.invalid'."
                                  << "";
  }
  void a_locked_user_or_an_unknown_host_is_critical_and_ends_with_failure() {
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(QString, text);
    QFETCH(QString, info);
    real_server server(*the_ca, kAccounts);
    QVERIFY(server.start());
    QPointer<Window> w = open_window(args_for(user.toStdString(), host.toStdString(), server.port, "lockpw"));
    script s;
    s.then("Critical Error", [] { return shown_box("Critical Error") != nullptr; },
           [&] {
             QMessageBox* box = shown_box("Critical Error");
             QCOMPARE(box->text(), text);
             if (!info.isEmpty()) QCOMPARE(box->informativeText(), info);
             QVERIFY(!box->informativeText().isEmpty());
             click(box, QMessageBox::Close);
           })
        .then("window gone", [&] { return w.isNull(); });
    QCOMPARE(tulk::final_status(s.run()), 1);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }

  void a_closed_port_offers_retry_which_logs_in_once_the_server_is_up() {
    // The port is chosen before the server starts, so that the window's first attempt fails and
    // the server can later come up on the very port the window retries.
    const std::uint16_t port = free_port();
    real_server server(*the_ca, kAccounts);
    QPointer<Window> w = open_window(args_for("root", "127.0.0.1", port, "rootpw"));
    script s;
    s.then("Error", [] { return shown_box("Error") != nullptr; },
           [&] {
             QMessageBox* box = shown_box("Error");
             QCOMPARE(box->text(), QStringLiteral("Unable to connect to [127.0.0.1:%1].").arg(port));
             QVERIFY(box->button(QMessageBox::Retry) && box->button(QMessageBox::Close));
             // Must come before the click on Retry, or the second attempt would find the port
             // closed again.
             QVERIFY(server.start(port));
             click(box, QMessageBox::Retry);
           })
        .then("logged in", [&] { return w && w->priv().logged_in(); }, [] { quit(); });
    QCOMPARE(s.run(), 0);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }

  void closing_the_retry_box_ends_with_failure_data() {
    QTest::addColumn<bool>("self_signed");
    QTest::newRow("nothing listens") << false;
    QTest::newRow("untrusted certificate") << true;
  }
  void closing_the_retry_box_ends_with_failure() {
    QFETCH(bool, self_signed);
    // When nothing is to listen, the server is built but never started, and the window gets a free
    // port instead.
    real_server server(*the_ca, kAccounts, self_signed);
    std::uint16_t port = free_port();
    if (self_signed) {
      QVERIFY(server.start());
      port = server.port;
    }
    QPointer<Window> w = open_window(args_for("root", "localhost", port, "rootpw"));
    script s;
    s.then("Error", [] { return shown_box("Error") != nullptr; },
           [&] {
             QMessageBox* box = shown_box("Error");
             // The two rows fail at different stages, connecting and the TLS handshake. arg(port)
             // applies to the second string only. A host name is quoted here, where the numeric
             // address in the retry test stands in brackets.
             QCOMPARE(box->text(), self_signed ? QStringLiteral("Unable to handshake.")
                                               : QStringLiteral("Unable to connect to `localhost:%1'.").arg(port));
             click(box, QMessageBox::Close);
           })
        .then("window gone", [&] { return w.isNull(); });
    QCOMPARE(tulk::final_status(s.run()), 1);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }

  // The server is up and the password is right, so only the close can end this run. A disabled
  // file_open is taken as the sign that the session has started.
  void closing_during_a_pending_login_is_clean() {
    real_server server(*the_ca, kAccounts);
    QVERIFY(server.start());
    QPointer<Window> w = open_window(args_for("root", "127.0.0.1", server.port, "rootpw"));
    script s;
    // Closed as soon as the canvas has started the session, before any
    // reply can have come back.
    s.then("canvas ready", [&] { return w && !w->priv()._ui.file_open->isEnabled(); }, [&] { w->close(); })
        .then("window gone", [&] { return w.isNull(); });
    QCOMPARE(s.run(), 0);
    QVERIFY2(s.finished(), s.waiting_for().constData());
  }
};

int main(int argc, char** argv) {
  tulk_gui_test::prepare_environment();
  // Trusted before the application makes its TLS context.
  tulk_test::TestCA ca;
  ca.trust();
  // ca is declared before app and tc and so is destroyed after them, which keeps this pointer
  // valid for every test.
  the_ca = &ca;
  tulk::Application::use app;
  window_login_test tc;
  // qExec returns the number of failed tests, so the program exits with 0 only if all passed.
  return QTest::qExec(&tc, argc, argv);
}

#include "window_login_test.moc"
