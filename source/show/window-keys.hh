// The window's own accelerators: "e" activates the window action
// "hide-graph", "r" "load-image". The accelerator group belongs to the
// window once installed. GUI thread.
#pragma once

#include <gtk/gtk.h>

namespace tulk::show {

void install_key_actions(GtkWindow* window);

}  // namespace tulk::show
