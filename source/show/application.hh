// The GTK application's handlers: "startup" (application actions,
// accelerators, style sheet) and "command-line" (options, then a session
// and its window). Both run on the GUI thread, with the tulk::Context as
// user data of "command-line".
#pragma once

#include <gtk/gtk.h>

namespace tulk {
class Context;
}

namespace tulk::show {

void on_startup(GApplication* app, gpointer user_data);
// The exit status: 0 with a window or after --help/--version, 1 after a
// bad command line (two lines on stderr, no window). main has answered
// those already; they reach here only when a file changed in between.
int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, Context* ctx);

// The registered resource bundle.
GResource* resources();

}  // namespace tulk::show
