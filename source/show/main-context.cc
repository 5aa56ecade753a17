/*
 * Runs functions on the thread that owns a GLib main context, either at once or through an idle
 * source that owns a heap-held Wrap until GLib calls destroy.
 */
#include "show/main-context.hh"

#include <memory>

#include "corelib/detail/tsan-handover.hh"
#include "corelib/print.hh"

namespace gtk {

gboolean MainContext::Wrap::call(gpointer self) {
  auto* w = static_cast<Wrap*>(self);
  tulk::taken_over(w);
  // Moved out first, so the function's captures are released when this call returns, while the
  // Wrap itself stays for destroy to free.
  Function f = std::move(w->_f);
  f();
  return G_SOURCE_REMOVE;
}

void MainContext::Wrap::destroy(gpointer self) {
  tulk::taken_over(self);
  std::unique_ptr<Wrap>(static_cast<Wrap*>(self)).reset();
}

void MainContext::post(Function f) const {
  auto holder = std::make_unique<Wrap>(std::move(f));
  // GLib hands the source over under locks the sanitizer cannot see.
  tulk::handing_over(holder.get());
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &Wrap::call, holder.release(), &Wrap::destroy);
  g_source_attach(source, _ctx);
  // The context holds its own reference after the attach, so dropping this one leaves the source
  // alive until it has run.
  g_source_unref(source);
}

void MainContext::execute(Function f) {
  if (!g_main_context_is_owner(_ctx)) {
    post(std::move(f));
    return;
  }
  try {
    f();
  } catch (...) {
    {
      const std::lock_guard lock(_mutex);
      if (!_first) _first = std::current_exception();
    }
    tulk::print("main context: a handler failed; quitting");
    if (_app) g_application_quit(_app);
  }
}

std::exception_ptr MainContext::first_exception() const {
  const std::lock_guard lock(_mutex);
  return _first;
}

}  // namespace gtk
