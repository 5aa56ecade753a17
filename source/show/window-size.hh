// The window's size in the settings key "window-size" ("(ii)", width and
// height) of the schema named by the application id. restore() sets a
// stored positive size as the window's default size; save() writes the
// last size seen and syncs. Without an installed schema both do nothing.
//
// The size kept is the window's own (gtk_window_get_size), which the
// default size takes back, never the allocation with the client-side
// decorations, so a window does not grow from run to run. GUI thread.
#pragma once

#include <gtk/gtk.h>

#include "show/gobject-ref.hh"

namespace tulk::show {

class WindowSize {
 public:
  void restore(GtkWindow* window);
  void seen(int width, int height) noexcept {
    _width = width;
    _height = height;
  }
  void save();

 private:
  gtk::ref_base2<GSettings> _settings;
  int _width = 0, _height = 0;
};

}  // namespace tulk::show
