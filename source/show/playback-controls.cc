/*
 * Routes the playback buttons and the frame entry to steps of the window's session. The handlers
 * go through with_session, which finds the session, ignores the event outside playback and reports
 * a step that throws. bind_playback_callbacks registers the handlers under the names that the
 * window's template refers to.
 */
#include "show/playback-controls.hh"

#include "show/error-line.hh"

#include <exception>
#include <iostream>

#include "corelib/print.hh"
#include "show/main-window.hh"
#include "show/session.hh"

namespace tulk::show {
namespace {

MainWindow* window_of(gpointer p) { return reinterpret_cast<MainWindow*>(p); }

template <class F>
void with_session(gpointer window, const char* step, F&& f) {
  Session* s = main_window_session(window_of(window));
  if (!s || !s->_args.playback) return;
  // GTK calls these handlers from C code, which an exception must not unwind through.
  try {
    f(*s, window_of(window));
  } catch (const std::exception& e) {
    print_error_line(step, ": ", e.what());
  }
}

void next_frame_clicked(GtkButton*, gpointer window) {
  print("next clicked");
  with_session(window, "next", [](Session& s, MainWindow* w) { s.jump_frame1(w, nullptr); });
}

void jump_begin_clicked(GtkButton*, gpointer window) {
  print("first clicked");
  with_session(window, "first", [](Session& s, MainWindow* w) { s.jump_frame(w, 0); });
}

void jump_to_entry(gpointer window) {
  with_session(window, "jump", [](Session& s, MainWindow* w) {
    s.jump_frame1(w, gtk_entry_get_text(main_window_frame_entry(w)));
  });
}

void frame_entry_activate(GtkEntry*, gpointer window) { jump_to_entry(window); }
void jump_to_clicked(GtkButton*, gpointer window) { jump_to_entry(window); }

void locate_clicked(GtkButton*, gpointer window) {
  with_session(window, "locate", [](Session& s, MainWindow* w) { s.locate_camera(w); });
}

}  // namespace

void bind_playback_callbacks(GtkWidgetClass* c) {
// The function's name becomes part of the handler string, so renaming a function here also changes
// the name the template has to use.
#define TULK_CALLBACK(name) gtk_widget_class_bind_template_callback_full(c, "MainWindow::" #name, G_CALLBACK(name))
  TULK_CALLBACK(next_frame_clicked);
  TULK_CALLBACK(jump_begin_clicked);
  TULK_CALLBACK(frame_entry_activate);
  TULK_CALLBACK(jump_to_clicked);
  TULK_CALLBACK(locate_clicked);
#undef TULK_CALLBACK
}

}  // namespace tulk::show
