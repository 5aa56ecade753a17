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
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace gtk {

class MainContext {
 public:
  using Function = std::function<void()>;

  // The process's default main context.
  explicit MainContext(GApplication* app) noexcept : _ctx(g_main_context_default()), _app(app) {}
  MainContext(const MainContext&) = delete;
  MainContext& operator=(const MainContext&) = delete;

  void post(Function f) const;
  void execute(Function f);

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

}  // namespace gtk
