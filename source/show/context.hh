// tulk::Context: the viewer's one application context per process, made
// by main in a shared pointer: the executor of the GUI thread and the
// worker pool that loads data.
//
// The pool has max(2, hardware threads) threads, so a machine that
// reports 0 or 1 still loads off the GUI thread. join_pool() waits for the
// queued tasks; main calls it once the application has stopped.
#pragma once

#include <gio/gio.h>

#include <boost/asio/thread_pool.hpp>

#include <memory>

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

  static unsigned pool_size() noexcept;

 private:
  gtk::MainContext _main;
  boost::asio::thread_pool _pool;
};

}  // namespace tulk
