// MainWindow: the viewer's window, a GtkApplicationWindow built from the
// template "ui/window.ui". It shares ownership of its session (property
// "cpp-ptr", construct-only), starts it once constructed, keeps its size
// in the settings key "window-size" and turns actions into session steps.
//
// GUI thread only. The accessors below give the template's widgets to the
// session's steps; the window owns them.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <string>

namespace tulk::show {

class Session;
struct _MainWindow;
using MainWindow = _MainWindow;

GType main_window_get_type();

// A new window of the application for the session (held by a shared
// pointer); its construction starts the session.
MainWindow* main_window_new(GtkApplication* app, Session* session);

GtkHeaderBar* main_window_header_bar(MainWindow* w);
GtkSpinner* main_window_spinner(MainWindow* w);
GtkSpinner* main_window_image_spinner(MainWindow* w);
GtkComboBox* main_window_select_mode(MainWindow* w);
GtkListStore* main_window_display_modes(MainWindow* w);
GtkComboBox* main_window_user_filter(MainWindow* w);
GtkGLArea* main_window_canvas(MainWindow* w);
GtkLabel* main_window_node_info(MainWindow* w);
// The window's session; null once the window is destroyed.
Session* main_window_session(MainWindow* w);
GtkWidget* main_window_playback_frame(MainWindow* w);
GtkEntry* main_window_frame_entry(MainWindow* w);
GtkLabel* main_window_commit_info(MainWindow* w);
GtkListStore* main_window_users_list(MainWindow* w);
// Next, go to first, jump and locate.
std::array<GtkWidget*, 4> main_window_frame_buttons(MainWindow* w);
GtkWidget* main_window_locate_button(MainWindow* w);

void main_window_set_action_enabled(MainWindow* w, const char* action, bool enabled);
// A non-blocking warning box over the window: text in bold, then detail.
void main_window_show_warning(MainWindow* w, const char* text, const std::string& detail);
// The status bar's news over "Ready"; an empty text takes it back.
void main_window_set_status(MainWindow* w, const std::string& text);

}  // namespace tulk::show
