// tulk::Context: the viewer's one application context per process, made
// by main in a shared pointer: the executor of the GUI thread and the
// worker pool that loads data.
//
// The pool has max(2, hardware threads) threads, so a machine that
// reports 0 or 1 still loads off the GUI thread. join_pool() waits for the
// queued tasks; main calls join_pool_for() once the application has
// stopped, and leaves behind a task that outlasts the time (a file that
// never ends, such as a pipe without writer).
//
// Scripts run on threads of their own, counted here: main gives them a
// few seconds to end (a closed window stops them) but never waits on one
// blocked outside Lua. exit_status is what a failed script under
// auto_close asks main to return.
#pragma once

#include <gio/gio.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "show/main-context.hh"

namespace tulk {

class Context : public std::enable_shared_from_this<Context> {
 public:
  explicit Context(GApplication* app);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  gtk::MainContext& main_context() noexcept { return _main; }
  boost::asio::thread_pool& thread_pool() noexcept { return _pool; }
  void join_pool() { _pool.join(); }
  // Whether the pool's tasks all ended within the time; if not, they are
  // left running and the pool must not be destroyed.
  bool join_pool_for(std::chrono::milliseconds limit);

  static unsigned pool_size() noexcept;

  void script_started();
  void script_ended();
  // Whether every script thread ended within the time.
  bool wait_scripts(std::chrono::milliseconds limit);
  void set_exit_status(int status) noexcept { _exit_status = status; }
  int exit_status() const noexcept { return _exit_status; }

 private:
  std::mutex _scripts_mutex;
  std::condition_variable _scripts_done;
  int _scripts = 0;
  std::atomic<int> _exit_status{0};
  gtk::MainContext _main;
  boost::asio::thread_pool _pool;
};

}  // namespace tulk
