// tulk-show: the desktop viewer of SWC files.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "corelib/cli.hh"
#include "corelib/dirs.hh"
#include "corelib/downloader.hh"
#include "libintl-redirect.h"
#include "show/app-ids.hh"
#include "show/application.hh"
#include "show/context.hh"
#include "show/gobject-ref.hh"
#include "show/options.hh"
#include "show/relocation.hh"

namespace {

int on_cli(GApplication* app, GApplicationCommandLine* cmdline, gpointer ctx) {
  return tulk::show::on_command_line(app, cmdline, static_cast<tulk::Context*>(ctx));
}

}  // namespace

int main(int argc, char** argv) {
  tulk::fix_console();
  const tulk::show::RelocationGuard relocation;
  tulk::fix_relocate();
  relocation.complete();
  std::setlocale(LC_ALL, "");
  const std::string localedir(tulk::localedir());
  X_reloc_bindtextdomain(tulk::show::TEXT_DOMAIN, localedir.c_str());
  bind_textdomain_codeset(tulk::show::TEXT_DOMAIN, "UTF-8");
  textdomain(tulk::show::TEXT_DOMAIN);
  // Help, version and refusals need no display: GTK opens one at start-up,
  // before the "command-line" handler would see them (ssh, CI).
  if (const auto answer = tulk::show::answer_without_window(argc, argv)) return *answer;

  // Catalogs and image files: the largest whole image a 3-D texture takes
  // is far below this; a server or a device without end stops here.
  tulk::downloader::set_file_limit(std::uint64_t{1} << 30);
  const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE);
  gtk::ref_base2<GtkApplication> app(gtk_application_new(tulk::show::APP_ID, flags));
  auto ctx = std::make_shared<tulk::Context>(G_APPLICATION(app.get()));
  g_signal_connect(app.get(), "command-line", G_CALLBACK(on_cli), ctx.get());
  g_signal_connect(app.get(), "startup", G_CALLBACK(tulk::show::on_startup), ctx.get());
  int status = g_application_run(G_APPLICATION(app.get()), argc, argv);
  if (status == 0) status = ctx->exit_status();
  // A script blocked outside Lua, or a task reading a file that never
  // ends, is left behind rather than waited for.
  if (!ctx->wait_scripts(std::chrono::seconds(3)) || !ctx->join_pool_for(std::chrono::seconds(3))) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  ctx.reset();
  app.reset();
  return status;
}
