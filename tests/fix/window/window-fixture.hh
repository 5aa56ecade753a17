// The editor's window over its own recording session (`built` holds what
// the window's constructor sent; the window ends itself when a test closes
// it, the fixture deletes it otherwise), and the session's adapter opened
// on a window. GUI thread only.
#pragma once

#include <QAction>
#include <QPointer>

#include <memory>
#include <string>

#include "fix/window-adapter.hh"
#include "fix/window.hh"
#include "gui-test.hh"
#include "recording-session.hh"

namespace fix_window_testing {

struct window_fixture {
  window_fixture() : session(std::make_shared<recording_session>()), w(new tulk::fix::Window(session.get())) {
    built = session->take();
  }
  ~window_fixture() { delete w.data(); }
  window_fixture(const window_fixture&) = delete;
  window_fixture& operator=(const window_fixture&) = delete;
  QAction* action(const char* name) { return tulk_gui_test::child<QAction>(*w, name); }
  std::shared_ptr<recording_session> session;
  QPointer<tulk::fix::Window> w;
  std::string built;  // what the constructor sent
};

// Opens the session's adapter on the window, as the program's session does.
struct window_adapter : tulk::fix::Window::Adapter {
  explicit window_adapter(tulk::fix::Window* w) { set_window(w); }
};

}  // namespace fix_window_testing
