// The way a background task of the viewer comes back to the GUI thread: a
// heap object with a shared pointer to the session and the task's result
// behind a new idle source of default priority on the default main
// context. When the source runs and the session's window still exists,
// the completion runs with the window; otherwise nothing happens. Either
// way the destroy notification frees the object (and with it the session
// reference), also when the source never runs.
//
// post_gui_completion may be called from any thread.
#pragma once

#include <glib.h>

#include <memory>
#include <utility>

#include "corelib/detail/tsan-handover.hh"
#include "show/session.hh"

namespace tulk::show {

template <class Result>
class GuiCompletion {
 public:
  using Step = void (*)(Session&, MainWindow*, Result&);

  GuiCompletion(std::shared_ptr<Session> session, Result result, Step step)
      : _session(std::move(session)), _result(std::move(result)), _step(step) {}

  static gboolean call(gpointer self) {
    auto* c = static_cast<GuiCompletion*>(self);
    taken_over(c);
    if (MainWindow* window = c->_session->window_ref()) {
      c->_step(*c->_session, window, c->_result);
      g_object_unref(window);
    }
    return G_SOURCE_REMOVE;
  }
  static void destroy(gpointer self) {
    taken_over(self);
    std::unique_ptr<GuiCompletion>(static_cast<GuiCompletion*>(self)).reset();
  }

 private:
  std::shared_ptr<Session> _session;
  Result _result;
  Step _step;
};

template <class Result>
void post_gui_completion(std::shared_ptr<Session> session, Result result, typename GuiCompletion<Result>::Step step) {
  auto c = std::make_unique<GuiCompletion<Result>>(std::move(session), std::move(result), step);
  // GLib hands the source over under locks the sanitizer cannot see.
  handing_over(c.get());
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &GuiCompletion<Result>::call, c.release(), &GuiCompletion<Result>::destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace tulk::show
