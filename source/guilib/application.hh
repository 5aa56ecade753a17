// The application frame of the Qt desktop programs.
//
// tulk::Application is the process-wide QApplication and at the same time a
// Boost.Asio execution context. It owns the io_context that runs all network
// work on an io thread of its own, a worker pool for CPU work
// (max(1, hardware concurrency) threads), the client TLS context and the
// GUI executor, through which other threads hand work to the GUI thread.
//
// Ownership: one singleton, made by create_instance and deleted by
// destroy_instance; the programs count their uses in _inst_refc
// (Application::use does both). Everything it owns lives until it goes;
// queued GUI work that never ran is destroyed with it, uncalled.
//
// Threads: the GUI thread is the one that entered exec(). executor_type may
// be used from any thread: dispatch runs inline on the GUI thread, post and
// every other thread queue a Qt event (type 1000) that runs the handler on
// the GUI thread in posting order. request_quit may be called from any
// thread; everything else belongs to the GUI thread.
//
// Errors: misuse of the singleton stops the program (TULK_INVARIANT). A GUI
// handler that throws is caught and shown in a non-blocking "Error" box; an
// io handler that throws is printed on stderr ("error: " and the text) and
// the io thread runs on. Without a usable display create_instance prints
// one "error: " line and ends the process with status 1.
#pragma once

#include "corelib/cb-wrapper.hh"
#include "corelib/plugin.hh"

#include <QApplication>
#include <QEvent>
#include <QString>
#include <QTranslator>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

class QMatrix4x4;
class QWidget;

namespace tulk {

namespace application_PRIV {
// A GUI-work event: owns one handler, run once by Application::event.
struct gui_work : cb_wrapper_PRIV::op_base<void(), QEvent> {
  using cb_wrapper_PRIV::op_base<void(), QEvent>::op_base;
};
}  // namespace application_PRIV

class Application : public QApplication, public boost::asio::execution_context {
  Q_OBJECT

 public:
  class executor_type;
  // Keeps the singleton for one user: the first creates it, the last
  // destroys it (also when leaving by an exception).
  class use;

  static constexpr QEvent::Type gui_work_event = QEvent::User;
  static constexpr QEvent::Type quit_request_event = static_cast<QEvent::Type>(QEvent::User + 1);

  static void create_instance();
  static void destroy_instance();
  static Application* instance();
  // Runs the io thread and the Qt loop; returns the loop's exit code once
  // the io work has ended (at most 5 s after the loop).
  static int exec();
  static void request_quit();

  static void show_about_dialog(QWidget& parent);
  // Placeholders the programs call from their menus.
  static void show_start_window(QWidget* widget);
  static void show_start_window(Program* program, int argc, char** argv, QWidget* widget);
  static void show_options_dialog(QWidget& widget);
  static void display_help(QWidget& widget, const QString& topic);

  executor_type get_executor() noexcept;
  boost::asio::io_context& get_io_context() noexcept { return _io; }
  boost::asio::thread_pool& get_thread_pool() noexcept { return _pool; }
  boost::asio::ssl::context& get_ssl_context() noexcept { return _ssl; }

  // True on the thread that entered exec(); false for all before that.
  bool on_gui_thread() const noexcept { return _gui_thread.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  // Takes over a GUI-work event and queues it on the GUI thread.
  void post_gui_work(std::unique_ptr<application_PRIV::gui_work> work);

  // An exception out of a slot or an event handler becomes an error box.
  bool notify(QObject* receiver, QEvent* event) override;

  static Application* _instance;
  static int32_t _inst_refc;

  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

 protected:
  bool event(QEvent* event) override;

 private:
  Application(int& argc, char** argv);

  void load_translations();
  void set_identity();
  void set_icons();
  int run_loops();
  void run_gui_work(QEvent& event);
  void run_quit_request();

  boost::asio::io_context _io;
  boost::asio::ssl::context _ssl;
  boost::asio::thread_pool _pool;
  QTranslator _translator;
  std::atomic<std::thread::id> _gui_thread{};
};

// The GUI executor: a small copyable asio executor. Blocking permitted
// (from get_executor) runs a handler inline when called on the GUI thread;
// require(blocking.never), as post does, always queues.
class Application::executor_type {
 public:
  executor_type(Application& app, bool blocking) noexcept : _app(&app), _blocking(blocking) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *_app; }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return {*_app, false}; }

  template <class F>
  void execute(F&& f) const {
    if (_blocking && _app->on_gui_thread()) {
      std::forward<F>(f)();
      return;
    }
    _app->post_gui_work(cb_wrapper_PRIV::make<application_PRIV::gui_work>(std::forward<F>(f), gui_work_event));
  }

  Application& application() const noexcept { return *_app; }
  bool blocking_possible() const noexcept { return _blocking; }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a._app == b._app; }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a._app != b._app; }

 private:
  Application* _app;
  bool _blocking;
};

inline Application::executor_type Application::get_executor() noexcept { return {*this, true}; }

class Application::use {
 public:
  use();
  ~use();
  use(const use&) = delete;
  use& operator=(const use&) = delete;
};

// A program plugin with a Qt window: run() shows start_window() and runs
// the application until its loop ends.
class GuiProgram : public Program {
 public:
  ~GuiProgram() override;
  int run() override;
  virtual QWidget* start_window() = 0;
};

// Launchers of the library's start window (a placeholder so far).
int gui_launch();
int gui_launch(Program* program, int argc, char** argv);

// A modal critical box "Error" with the message and OK; returns once closed.
void showError(const QString& message, QWidget* parent);

// The matrix on stderr: "name: ", then one line per row of "%lf, " items
// after three blanks.
void dumpMatrix(const char* name, const QMatrix4x4& matrix);

}  // namespace tulk
