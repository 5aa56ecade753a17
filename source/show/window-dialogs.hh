// The window's dialogs: the about dialog and the warning box. Both are
// non-blocking, belong to the window's application (so its accelerators
// work in them), close with their parent and free themselves on their
// response. GUI thread.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace tulk::show {

void show_about_dialog(GtkWindow* parent);
// text in bold, detail below it, one Close button.
void show_warning_box(GtkWindow* parent, const char* text, const std::string& detail);
// The end of a script: a warning when it failed, else information; the
// text is Pango markup, with a header bar and a Close button.
void show_script_result(GtkWindow* parent, bool failed, const std::string& markup);
// What such a box shows of a script's text: valid UTF-8, at most 40 lines
// and 4000 bytes, then "... (<n> more bytes)".
std::string shown_part(const std::string& text);

}  // namespace tulk::show
