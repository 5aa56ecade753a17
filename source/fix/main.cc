// tulk-fix: the editor's desktop program. The command line is read before
// any display is needed; the window and its session do the rest.
#include <QLocale>
#include <QTranslator>

#include <clocale>
#include <string>
#include <optional>

#include "corelib/cli-run.hh"
#include "corelib/cli.hh"
#include "corelib/dirs.hh"
#include "fix/command-line.hh"
#include "guilib/exit-status.hh"
#include "fix/window.hh"
#include "guilib/application.hh"

namespace {

int run_window(std::optional<tulk::fix::Session::Args>&& args) {
  tulk::Application::use app;
  // Owned by the application; a missing translation is silent.
  auto* translator = new QTranslator(tulk::Application::instance());
  if (translator->load(QLocale(), QStringLiteral("fix"), QStringLiteral("."),
                       QString::fromStdString(std::string(tulk::datadir()) + "/tulk/translations")))
    tulk::Application::installTranslator(translator);
  tulk::fix::Window::create(std::move(args))->show();
  return tulk::final_status(tulk::Application::exec());
}

}  // namespace

int main(int argc, char** argv) {
  tulk::prepare_cli cli;
  // Sorting follows byte order whatever the user's locale.
  std::setlocale(LC_COLLATE, "C");
  tulk::fix::start_args start;
  const int status = tulk::run_cli(argv[0], [&] {
    start = tulk::fix::parse_command_line(argc, argv);
    return 0;
  });
  if (status != 0 || start.help) return status;
  return run_window(std::move(start.args));
}
