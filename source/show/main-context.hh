// gtk::MainContext: an executor over a GLib main context, the way work
// reaches the viewer's GUI thread.
//
// post(f) moves f into a heap holder behind a new idle source of default
// priority on the context: the source calls f once and removes itself;
// when it never runs (the context goes first), its destroy notification
// destroys f without calling it. execute(f) runs f at once when the
// calling thread owns the context, else posts it. The first exception that
// escapes a function run inline is kept and the application is asked to
// quit. post and execute may be called from any thread.
//
// It is also an asio execution context: get_executor() gives a small
// executor for the core's downloader and cube builder, whose services end
// with this context. Blocking permitted (as got) runs a handler inline on
// the owning thread; require(blocking.never), as asio's post does, always
// queues an idle source.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <gio/gio.h>
#include <glib.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace gtk {

class MainContext : public boost::asio::execution_context {
 public:
  using Function = std::function<void()>;
  class executor_type;

  // The process's default main context.
  explicit MainContext(GApplication* app) noexcept : _ctx(g_main_context_default()), _app(app) {}
  MainContext(const MainContext&) = delete;
  MainContext& operator=(const MainContext&) = delete;

  void post(Function f) const;
  void execute(Function f);

  executor_type get_executor() noexcept;

  GMainContext* context() const noexcept { return _ctx; }
  GApplication* application() const noexcept { return _app; }
  // The first exception of an inline run, or null.
  std::exception_ptr first_exception() const;

  // The holder of one posted function.
  class Wrap {
   public:
    explicit Wrap(Function f) : _f(std::move(f)) {}
    static gboolean call(gpointer self);
    static void destroy(gpointer self);

   private:
    Function _f;
  };

 private:
  GMainContext* _ctx;
  GApplication* _app;
  mutable std::mutex _mutex;
  std::exception_ptr _first;
};

class MainContext::executor_type {
 public:
  executor_type(MainContext& m, bool blocking) noexcept : _m(&m), _blocking(blocking) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *_m; }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return {*_m, false}; }

  template <class F>
  void execute(F&& f) const {
    // Handlers may be move-only; the idle source's function must copy.
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    Function run = [held] { (*held)(); };
    if (_blocking)
      _m->execute(std::move(run));
    else
      _m->post(std::move(run));
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a._m == b._m && a._blocking == b._blocking;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

 private:
  MainContext* _m;
  bool _blocking;
};

inline MainContext::executor_type MainContext::get_executor() noexcept { return {*this, true}; }

}  // namespace gtk
