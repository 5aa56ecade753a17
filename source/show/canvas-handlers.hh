// The canvas's signal handlers (GL area, wheel, press and drag gestures)
// and the mode and user selectors', which hand over to the window's
// session. Every handler catches: an exception becomes a line on standard
// error ("error: <step>: <message>"), the program goes on. A frame that
// throws is abandoned; the next one starts from the usual GL state.
//
// GUI thread only.
#pragma once

#include <gtk/gtk.h>

namespace tulk::show {

struct _MainWindow;
using MainWindow = _MainWindow;

// The template callbacks "MainWindow::canvas_*", "MainWindow::select_mode_changed"
// and "MainWindow::user_filter_changed".
void bind_canvas_callbacks(GtkWidgetClass* widget_class);
// The press and drag gestures' signals, with the window as data.
void connect_canvas_gestures(MainWindow* window, GtkGesture* press, GtkGesture* drag);

}  // namespace tulk::show
