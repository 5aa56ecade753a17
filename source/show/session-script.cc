// Session: starting and ending the script, and the GUI-thread steps that
// answer its parked calls.
#include <cctype>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "corelib/print.hh"
#include "show/error-line.hh"
#include "show/main-window.hh"
#include "show/script-helper.hh"
#include "show/window-dialogs.hh"

namespace tulk::show {
namespace {

// The script's thread: the run, then its end posted to the GUI thread.
class ScriptRun {
 public:
  ScriptRun(std::shared_ptr<Session> session, std::shared_ptr<Session::script_helper> helper, std::string path)
      : _session(std::move(session)), _helper(std::move(helper)), _path(std::move(path)) {}

  // The order matters: the text is trimmed before post_end moves it away, and the end is queued
  // for the GUI thread before the context is told that the script is over.
  void operator()() {
    run();
    strip_trailing_space();
    post_end();
    _session->context().script_ended();
  }

 private:
  void run() {
    try {
      _message = _helper->run(_path.c_str(), _session.get());
    } catch (const std::exception& e) {
      _failed = true;
      _message = e.what();
    }
  }

  // A successful script that returned only white space ends up with an empty message and is shown
  // as plain "Success". The cast is needed because isspace is undefined for negative char values.
  void strip_trailing_space() {
    while (!_message.empty() && std::isspace(static_cast<unsigned char>(_message.back()))) _message.pop_back();
  }

  void post_end() {
    Session* session = _session.get();
    // The lambda holds its own shared pointer, as this object may be destroyed with its thread
    // before the GUI thread gets to the step.
    session->context().main_context().post(
        [keep = _session, failed = _failed, message = std::move(_message)] { keep->script_finished(failed, message); });
  }

  std::shared_ptr<Session> _session;
  std::shared_ptr<Session::script_helper> _helper;
  std::string _path;
  std::string _message;
  bool _failed = false;
};

// Needed because the result box is given marked-up text, where a stray "<" or "&" in a message
// would break the parsing. GLib allocates the result, so it is copied and freed.
std::string escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(e);
  g_free(e);
  return out;
}

}  // namespace

void Session::run_script(std::string_view path) {
  // script_finished leaves _script set, so a second run is refused even when the first has ended.
  if (_script) {
    if (MainWindow* window = window_ref()) {
      main_window_show_warning(window, "A script has already been run in this window.", std::string(path));
      g_object_unref(window);
    }
    return;
  }
  _script = std::make_shared<script_helper>();
  auto self = shared_from_this();
  print("asdf ", path);
  // Counted before the thread exists, since a short script could report its end before this
  // function goes on. If the thread cannot start, the handler takes the count back.
  _ctx->script_started();
  try {
    std::thread(ScriptRun(std::move(self), _script, std::string(path))).detach();
  } catch (...) {
    _ctx->script_ended();
    throw;
  }
}

void Session::script_finished(bool failed, const std::string& message) {
  const bool auto_close = _script && _script->auto_close;
  // Comes before the window check, so the error line and exit status are set even when the window
  // has already gone.
  if (failed && auto_close) {
    print_error_line(message);
    _ctx->set_exit_status(1);
  }
  MainWindow* window = window_ref();
  if (!window) return;
  if (auto_close) {
    // Destroyed rather than closed: a modal box (a failed image catalog)
    // would swallow the close request.
    gtk_widget_destroy(GTK_WIDGET(window));
  } else if (failed) {
    show_script_result(GTK_WINDOW(window), true, "Failed. Error msg:\n" + escaped(shown_part(message)));
  } else {
    const std::string text =
        message.empty() ? std::string("Success") : "Success. Returned:\n" + escaped(shown_part(message));
    show_script_result(GTK_WINDOW(window), false, text);
  }
  g_object_unref(window);
}

void Session::window_closed() {
  // Set ahead of the early return below, because a display mode's script can be running in a
  // session that has no _script.
  _closing = true;
  if (_shot_done) {
    ShotRequest request = std::move(*_shot_done);
    _shot_done.reset();
    if (request.failed) request.failed(std::make_exception_ptr(std::runtime_error("window closed")));
  }
  if (!_script) return;
  // Raised before the parked calls fail, so a script thread woken by the failure already finds it
  // set.
  _script->stop = true;
  _script->fail_all("window closed");
}

std::array<std::int32_t, 2> Session::set_shot_size(std::int32_t w, std::int32_t h, std::int32_t s) {
  if (s != 0) _shot_scale = s;
  // Asking for the canvas's own size clears the override, so later shots follow the canvas. On an
  // 800 by 600 canvas, 800 by 600 stores 0 by 0 but answers 800 by 600, while 400 by 300 is stored
  // as given.
  if (w == _gl.width && h == _gl.height) {
    _shot_size = {0, 0};
    return {w, h};
  }
  _shot_size = {w, h};
  return _shot_size;
}

void Session::script_load_image(MainWindow* window, std::uint32_t chan, std::promise<void> done) {
  // The texture holds the shown channel's cube, none for another.
  if (chan != _cur_chan) _image_dirty = true;
  _cur_chan = chan;
  _camera_dirty = true;
  update_camera();
  print("update");
  gtk_gl_area_queue_render(main_window_canvas(window));
  if (chan != 0 && _cube_builder && do_refresh_image(window)) {
    // A load answered before (a script that gave up waiting) is released.
    if (_script) answer_slot(_script->image_done);
    // Once the promise is moved into the slot the function must return: set_value on a moved-from
    // promise throws.
    if (_script) {
      _script->image_done = std::move(done);
      return;
    }
  }
  done.set_value();
}

// The worker pool fills _cube_infos, so its size is read only when the atomic flag is up; until
// then the count is 0.
std::uint64_t Session::channel_count() const noexcept { return _catalog_ready.load() ? _cube_infos.size() : 0; }

}  // namespace tulk::show
