// The playback controls' template callbacks: "MainWindow::next_frame_clicked",
// "MainWindow::jump_begin_clicked", "MainWindow::frame_entry_activate",
// "MainWindow::jump_to_clicked" and "MainWindow::locate_clicked". Each
// runs a session step on the GUI thread; a step that throws is reported on
// standard error, never past the main loop.
#pragma once

#include <gtk/gtk.h>

namespace tulk::show {

void bind_playback_callbacks(GtkWidgetClass* widget_class);

}  // namespace tulk::show
