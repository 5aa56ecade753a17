// The GUI executor, the io thread and the worker pool of tulk::Application,
// each test on a fresh Application.
#include "gui-test.hh"

#include "corelib/detail/tsan-handover.hh"
#include "corelib/future.hh"
#include "corelib/weak-executor.hh"
#include "guilib/application.hh"

#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using tulk::Application;

namespace {

// Ends a test's loop after 20 s at the latest, so a fault cannot hang it.
void guard_loop() { QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(99); }); }

// Records plain Qt events beside the executor's handlers.
class recorder : public QObject {
 public:
  // The list is shared with the executor's handlers. Both sides append on the GUI thread, so it
  // needs no lock.
  explicit recorder(std::vector<int>& seen) : _seen(seen) {}
  // Lies above QEvent::User, in the range Qt leaves to programs, so none of Qt's built-in events
  // is taken for it.
  static constexpr QEvent::Type kind = static_cast<QEvent::Type>(QEvent::User + 7);

  // Appends -1, a value no handler appends, since those count from 0 to 99. Events of other types
  // go on to QObject.
  bool event(QEvent* e) override {
    tulk::taken_over(e);  // posted straight to Qt from another thread
    if (e->type() != kind) return QObject::event(e);
    _seen.push_back(-1);
    return true;
  }

 private:
  std::vector<int>& _seen;
};

// Tells its flag when the handler holding it is destroyed.
struct destroy_flag {
  // Keeps the flag's address, so the flag has to outlive the handler that carries this object.
  explicit destroy_flag(bool& flag) : _flag(&flag) {}
  // Asio moves a handler into its own storage. The source is left with null, so the flag is set by
  // the last holder and not by each emptied one. Declaring this move also rules out copies.
  destroy_flag(destroy_flag&& o) noexcept : _flag(std::exchange(o._flag, nullptr)) {}
  ~destroy_flag() {
    if (_flag) *_flag = true;
  }
  bool* _flag;
};

}  // namespace

class ExecutorTest : public QObject {
  Q_OBJECT

 private slots:
  // On the loop's own thread dispatch and a plain execute run at once, inside the running handler,
  // while post queues. So "b" and "c" come before "d", and "e", though posted before "d" is added,
  // comes last.
  void dispatch_runs_inline_post_runs_later() {
    Application::use app;
    std::vector<std::string> order;
    auto ex = Application::instance()->get_executor();
    boost::asio::post(ex, [&] {
      order.push_back("a");
      boost::asio::dispatch(ex, [&] { order.push_back("b"); });
      ex.execute([&] { order.push_back("c"); });
      boost::asio::post(ex, [&] {
        order.push_back("e");
        QCoreApplication::quit();
      });
      order.push_back("d");
    });
    guard_loop();
    // quit() ends the loop with 0 and guard_loop with 99, so this comparison also catches a loop
    // that had to be cut short.
    QCOMPARE(Application::exec(), 0);
    QCOMPARE(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  }

  void pool_handlers_reach_gui_thread_in_order() {
    Application::use app;
    Application& a = *Application::instance();
    std::vector<int> seen;
    recorder rec(seen);
    std::vector<bool> on_gui;
    auto ex = a.get_executor();
    // One pool handler does all the posting, so there is a single order of posting to compare
    // with. Captures by reference hold because exec() returns before the locals go.
    boost::asio::post(a.get_thread_pool(), [&, ex] {
      for (int i = 0; i < 100; ++i) {
        boost::asio::post(ex, [&, i] {
          seen.push_back(i);
          on_gui.push_back(a.on_gui_thread() && QThread::currentThread() == a.thread());
        });
        if (i % 10 == 0) {
          // Held by the unique_ptr until postEvent, which takes ownership. The handing_over call
          // pairs with taken_over in the recorder and must come before the post, while this thread
          // still has the event.
          auto plain = std::make_unique<QEvent>(recorder::kind);
          tulk::handing_over(plain.get());
          QCoreApplication::postEvent(&rec, plain.release());
        }
      }
      // Posted last, so with order kept the loop ends after everything before it has been handled.
      boost::asio::post(ex, [] { QCoreApplication::quit(); });
    });
    guard_loop();
    QCOMPARE(Application::exec(), 0);
    std::vector<int> expected;
    // Ten of the hundred rounds also post a plain event, right after their handler: 0, -1, 1, ...
    // 10, -1, 11 and so on, 110 entries. Executor handlers and Qt events must therefore share one
    // order.
    for (int i = 0; i < 100; ++i) {
      expected.push_back(i);
      if (i % 10 == 0) expected.push_back(-1);
    }
    QCOMPARE(seen, expected);
    QCOMPARE(static_cast<int>(std::count(on_gui.begin(), on_gui.end(), true)), 100);
  }

  void work_given_before_exec_waits_for_the_loop() {
    Application::use app;
    Application& a = *Application::instance();
    bool from_gui = false, from_pool = false;
    // No GUI thread is known yet: even dispatch queues.
    boost::asio::dispatch(a.get_executor(), [&] { from_gui = true; });
    QVERIFY(!from_gui);
    // Written by a pool thread and read here, hence atomic. It is set after the inner post, so
    // once it is true, a false from_pool means the handler is queued and not merely late.
    std::atomic<bool> handed{false};
    boost::asio::post(a.get_thread_pool(), [&] {
      boost::asio::post(a.get_executor(), [&] { from_pool = true; });
      handed = true;
    });
    // Gives the pool at least two seconds, then lets the check below fail instead of waiting for
    // ever.
    for (int i = 0; i < 2000 && !handed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QVERIFY(handed);
    QVERIFY(!from_pool);
    // Queued behind both earlier handlers, so they have run by the time the loop ends.
    boost::asio::post(a.get_executor(), [] { QCoreApplication::quit(); });
    guard_loop();
    QCOMPARE(Application::exec(), 0);
    QVERIFY(from_gui);
    QVERIFY(from_pool);
  }

  void io_handlers_run_off_the_gui_thread_between_begin_and_end_run() {
    Application::use app;
    Application& a = *Application::instance();
    std::thread::id io_thread;
    // This thread calls exec() below, which makes it the GUI thread.
    auto gui_thread = std::this_thread::get_id();
    boost::asio::post(a.get_io_context(), [&] {
      io_thread = std::this_thread::get_id();
      boost::asio::post(a.get_executor(), [] { QCoreApplication::quit(); });
    });
    guard_loop();
    // Opened before exec(), as "begin run" and "end run" are looked for in what is printed during
    // the call.
    tulk_gui_test::stderr_capture capture;
    QCOMPARE(Application::exec(), 0);
    const auto lines = tulk_gui_test::debug_texts(capture.take());
    // A default id belongs to no thread, so this shows that the io handler ran at all; without it
    // the next check would pass on an unset id.
    QVERIFY(io_thread != std::thread::id());
    QVERIFY(io_thread != gui_thread);
    auto begin = std::find(lines.begin(), lines.end(), "begin run");
    auto end = std::find(lines.begin(), lines.end(), "end run");
    QVERIFY(begin != lines.end());
    QVERIFY(end != lines.end());
    QVERIFY(begin < end);
  }

  void exec_waits_for_the_io_work_left() {
    Application::use app;
    Application& a = *Application::instance();
    // The quit is posted at once while the timer needs 300 ms, so the loop is over first and
    // exec() has to wait for the io thread.
    boost::asio::steady_timer timer(a.get_io_context(), std::chrono::milliseconds(300));
    bool fired = false;
    // A cancelled wait also calls its handler, but with an error; !ec counts a real expiry alone.
    timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
    boost::asio::post(a.get_executor(), [] { QCoreApplication::quit(); });
    guard_loop();
    QCOMPARE(Application::exec(), 0);
    QVERIFY(fired);
  }

  void exec_stops_stalled_io_work_after_five_seconds() {
    Application::use app;
    Application& a = *Application::instance();
    boost::asio::steady_timer timer(a.get_io_context(), std::chrono::minutes(5));
    bool fired = false;
    // Sets the flag whatever the error code, so the last check rules out a call for a cancelled
    // wait as well as one for expiry.
    timer.async_wait([&](const boost::system::error_code&) { fired = true; });
    boost::asio::post(a.get_executor(), [] { QCoreApplication::quit(); });
    guard_loop();
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(Application::exec(), 0);
    // Half a second of slack below the 5 s. The upper bound is far under the timer's five minutes,
    // so it tells a stopped context from one that was waited for.
    QVERIFY2(clock.elapsed() >= 4500, "the io work gets its 5 s");
    QVERIFY2(clock.elapsed() < 60000, "a stalled io_context is stopped");
    QVERIFY(!fired);
  }

  void throwing_gui_handler_shows_an_error_box_and_the_loop_runs_on() {
    Application::use app;
    Application& a = *Application::instance();
    auto ex = a.get_executor();
    QString title, text;
    // Starts as true, so that finding no box fails the check at the end.
    bool modal = true;
    boost::asio::post(ex, [] { throw std::runtime_error("the handler failed"); });
    // Queued behind the throwing handler: that it runs shows the loop survived, and that the box
    // did not block it. It reads the box and closes it before quitting.
    boost::asio::post(ex, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
          title = box->windowTitle();
          text = box->text();
          modal = box->isModal();
          box->close();
        }
      QCoreApplication::quit();
    });
    guard_loop();
    QCOMPARE(Application::exec(), 0);
    QCOMPARE(title, QStringLiteral("Error"));
    QCOMPARE(text, QStringLiteral("the handler failed"));
    QVERIFY(!modal);
  }

  void throwing_io_handler_is_printed_and_the_io_thread_runs_on() {
    Application::use app;
    Application& a = *Application::instance();
    bool later_ran = false;
    boost::asio::post(a.get_io_context(), [] { throw std::runtime_error("io step failed"); });
    // Posted after the throwing handler. The loop's end depends on it, so an io thread stopped by
    // the exception would leave the quit to guard_loop and its 99.
    boost::asio::post(a.get_io_context(), [&] {
      later_ran = true;
      boost::asio::post(a.get_executor(), [] { QCoreApplication::quit(); });
    });
    guard_loop();
    tulk_gui_test::stderr_capture capture;
    QCOMPARE(Application::exec(), 0);
    const std::string err = capture.take();
    QVERIFY(later_ran);
    QVERIFY2(err.find("error: io step failed\n") != std::string::npos, err.c_str());
  }

  void future_continuation_runs_on_the_gui_thread() {
    Application::use app;
    Application& a = *Application::instance();
    tulk::promise<int> p;
    int got = 0;
    bool on_gui = false;
    // The wait is attached before the promise moves into the pool's handler below. The value is
    // set on a pool thread, and the continuation must still arrive through the executor given
    // here.
    std::move(p.get_future()).async_wait(a.get_executor(), [&](tulk::likely<int>&& r) {
      got = r.get();
      on_gui = a.on_gui_thread();
      QCoreApplication::quit();
    });
    boost::asio::post(a.get_thread_pool(), [p = std::move(p)]() mutable { std::move(p).set(42); });
    guard_loop();
    QCOMPARE(Application::exec(), 0);
    QCOMPARE(got, 42);
    QVERIFY(on_gui);
  }

  void undelivered_work_is_destroyed_uncalled_and_weak_executors_die_with_the_application() {
    // Declared outside the block, since the queued handler writes to them while the Application is
    // being torn down.
    bool ran = false, destroyed = false;
    std::unique_ptr<tulk::weak_executor<Application::executor_type>> weak;
    {
      Application::use app;
      weak = std::make_unique<tulk::weak_executor<Application::executor_type>>(
          Application::instance()->get_executor());
      QVERIFY(weak->alive());
      // exec() is not called in this test, so the handler is still queued when the block ends. It
      // must then be destroyed, which sets one flag, without being called, which would set the
      // other.
      boost::asio::post(Application::instance()->get_executor(),
                        [&ran, flag = destroy_flag(destroyed)] { ran = true; });
    }
    QVERIFY(destroyed);
    QVERIFY(!ran);
    QVERIFY(!weak->alive());
    bool late = false;
    // With the Application gone the post reports false and drops the handler instead of queueing
    // it.
    QVERIFY(!weak->post([&] { late = true; }));
    QVERIFY(!late);
  }

  void executor_properties() {
    Application::use app;
    Application& a = *Application::instance();
    auto ex = a.get_executor();
    QVERIFY(ex.blocking_possible());
    auto never = boost::asio::require(ex, boost::asio::execution::blocking.never);
    QVERIFY(!never.blocking_possible());
    // Equality looks past the blocking property: both stand for the same Application, though one
    // may run inline and the other may not.
    QVERIFY(never == ex);
    // Asking for tracked work must not bring back the blocking that was turned off before.
    auto tracked = boost::asio::prefer(never, boost::asio::execution::outstanding_work.tracked);
    QVERIFY(!tracked.blocking_possible());
    // The cast turns the Application's address into that of its execution_context base, the type
    // of pointer the query yields.
    QCOMPARE(&boost::asio::query(ex, boost::asio::execution::context),
             static_cast<boost::asio::execution_context*>(&a));
    // The type-erased executor accepts just those types that support its set of properties, so
    // this line is already a check when compiled; the post then goes through the wrapper.
    boost::asio::any_io_executor any(ex);
    bool ran = false;
    boost::asio::post(any, [&] {
      ran = true;
      QCoreApplication::quit();
    });
    guard_loop();
    QCOMPARE(Application::exec(), 0);
    QVERIFY(ran);
  }
};

TULK_GUI_TEST_MAIN_NOAPP(ExecutorTest)
#include "application_executor_test.moc"
