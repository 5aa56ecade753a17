/*
 * Starts a desktop program: an Application::use is held throughout while the start window is shown
 * and the event loop runs, whose result is returned.
 */
#include "guilib/application.hh"

#include <QWidget>

namespace tulk {

GuiProgram::~GuiProgram() = default;

int GuiProgram::run() {
  Application::use app;
  start_window()->show();
  return Application::exec();
}

int gui_launch() {
  Application::use app;
  Application::show_start_window(nullptr);
  return Application::exec();
}

int gui_launch(Program* program, int argc, char** argv) {
  Application::use app;
  Application::show_start_window(program, argc, argv, nullptr);
  return Application::exec();
}

}  // namespace tulk
