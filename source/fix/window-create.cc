// Window::create: the one place that makes the program's session type.
#include "fix/opengl-functions.hh"
#include "fix/resources/resources.hh"
#include "fix/session-impl.hh"
#include "fix/window-adapter.hh"
#include "fix/window.hh"

namespace tulk::fix {

Window* Window::create(std::optional<Session::Args>&& args) {
  init_resources();  // the canvas's GLSL sources and the toolbar's icons
  auto session = std::make_shared<SessionImpl<Window::Adapter, OpenGLFunctions>>();
  if (args) session->_args = std::move(args);
  // Qt ownership: the window deletes itself when it ends.
  auto* window = new Window(session.get());
  session->constructed(window);
  window->hand_settings();
  return window;
}

}  // namespace tulk::fix
