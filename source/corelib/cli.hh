// Process set-up for command-line and desktop programs.
#pragma once

namespace tulk {

// Created first thing in main and kept until it returns. The constructor
// takes the locale from the environment for everything but numbers
// (LC_NUMERIC stays "C", in the C library and in std::locale::global, so
// the system's text formats never depend on the user's locale), and, under
// Flatpak (FLATPAK_ID set), makes the process the terminal's foreground
// process group and a group leader. Never throws; the two failure messages
// of the terminal step go to stderr. Call from the main thread only.
class prepare_cli {
 public:
  prepare_cli();
  ~prepare_cli() = default;
  prepare_cli(const prepare_cli&) = delete;
  prepare_cli& operator=(const prepare_cli&) = delete;
};

// Console set-up hook of the desktop programs; nothing to do here.
void fix_console();

// In a relocated installation, points the viewer's toolkit and translation
// libraries at the installation's own folders (GDK_PIXBUF_MODULE_FILE,
// GTK_IM_MODULE_FILE, GIO_MODULE_DIR, XDG_DATA_DIRS, LIBINTL_RELOCATE,
// XDG_CONFIG_DIRS), never overwriting a variable already set. Changes the
// environment: call before other threads start.
void fix_relocate();

}  // namespace tulk

// The number of processors the operating system reports.
int nproc();
