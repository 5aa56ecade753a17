/*
 * Prepares a process before its real work starts. The prepare_cli constructor sets the locale
 * first and then, under Flatpak, takes over the terminal; fix_relocate() fills environment
 * variables from the installation's folders.
 */
#include "corelib/cli.hh"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <locale>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "corelib/dirs.hh"

namespace tulk {
namespace {

void set_locale_but_numbers() {
  try {
    // The user's locale with the classic number facets; the C library is
    // set the same way below.
    std::locale::global(std::locale(std::locale(""), std::locale::classic(), std::locale::numeric));
  } catch (const std::exception&) {
    // The environment names a locale that is not installed: keep "C".
  }
  std::setlocale(LC_ALL, "");
  // Must follow the LC_ALL call, which sets the number format from the environment as well.
  std::setlocale(LC_NUMERIC, "C");
}

void take_terminal() {
  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
  if (tty < 0) return;
  if (::tcsetpgrp(tty, ::getpid()) != 0) std::fputs("failed to tcsetpgrp\n", stderr);
  if (::setpgid(0, 0) != 0) std::fputs("failed to setpgid\n", stderr);
  ::close(tty);
}

// The last argument 0 tells setenv to keep a value that is already there.
void set_if_unset(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 0); }

}  // namespace

prepare_cli::prepare_cli() {
  set_locale_but_numbers();
  if (std::getenv("FLATPAK_ID")) take_terminal();
}

void fix_console() {}

void fix_relocate() {
  if (placement() != install_placement::relocated) return;
  const std::string lib(libdir()), data(datadir());
  set_if_unset("GDK_PIXBUF_MODULE_FILE", lib + "/gdk-pixbuf-loaders.cache");
  set_if_unset("GTK_IM_MODULE_FILE", lib + "/gtk-3.0/3.0.0/immodules.cache");
  set_if_unset("GIO_MODULE_DIR", lib + "/gio-modules");
  set_if_unset("XDG_DATA_DIRS", data);
  set_if_unset("LIBINTL_RELOCATE", data + "/locale");
  set_if_unset("XDG_CONFIG_DIRS", std::string(sysconfdir()));
}

}  // namespace tulk

int nproc() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; the caller then gets 1, so the result can serve as a
  // divisor or thread count.
  return n > 0 ? static_cast<int>(n) : 1;
}
