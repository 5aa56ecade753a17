// Session: the draw buffers and the jobs that rebuild them.
#include <boost/asio/post.hpp>

#include <exception>
#include <iostream>

#include "corelib/print.hh"
#include "show/display-modes.hh"
#include "show/gui-completion.hh"
#include "show/main-window.hh"
#include "show/script-helper.hh"
#include "show/session.hh"

namespace tulk::show {
namespace {

// A mode change: the buffers are rebuilt on the worker pool; the GUI step
// hands them over and lets the next job in.
class ModeChangeTask {
 public:
  static void post(std::shared_ptr<Session> s) {
    boost::asio::thread_pool& pool = s->context().thread_pool();
    boost::asio::post(pool, [task = ModeChangeTask(std::move(s))]() mutable { task(); });
  }

 private:
  explicit ModeChangeTask(std::shared_ptr<Session> s) : _session(std::move(s)) {}

  void operator()() {
    Outcome outcome;
    try {
      _session->_data.DrawBuffers::clear();
      _session->load_data_prepare_buffer();
    } catch (const std::exception& e) {
      outcome.message = e.what();
    } catch (...) {
      outcome.message = "unknown failure";
    }
    post_gui_completion<Outcome>(std::move(_session), std::move(outcome), &ModeChangeTask::finish);
  }

  struct Outcome {
    std::string message;
  };

  static void finish(Session& s, MainWindow* window, Outcome& outcome) {
    gtk_spinner_stop(main_window_spinner(window));
    gtk_widget_set_sensitive(GTK_WIDGET(main_window_select_mode(window)), TRUE);
    if (!outcome.message.empty()) {
      // Nothing is drawn rather than half of it.
      std::cerr << "error: mode " << s._mode << ": " << outcome.message << '\n' << std::flush;
      s._data.DrawBuffers::clear();
      // A script waiting for this mode hears why it failed; else the user.
      if (s._script && s._script->mode_done)
        fail_slot(s._script->mode_done, outcome.message);
      else
        main_window_show_warning(window, "Failed to prepare the display mode.", outcome.message);
    }
    print("mode change finished");
    s.finish_job(window);
    print("update");
    gtk_gl_area_queue_render(main_window_canvas(window));
  }

  std::shared_ptr<Session> _session;
};

}  // namespace

void Session::load_data_prepare_buffer() {
  const std::shared_ptr<mode_helper_script> script = _mod_s;
  prepare_draw_buffers(_mode, _data.nodes, _data, script.get());
}

bool Session::change_mode_s(MainWindow* window, const std::string& file) {
  if (_job_running) return false;
  GtkComboBox* box = main_window_select_mode(window);
  // Choosing the script again must be a change.
  if (_mode == "script") gtk_combo_box_set_active(box, -1);
  if (!_mod_s) {
    GtkTreeIter it;
    gtk_list_store_append(main_window_display_modes(window), &it);
    gtk_list_store_set(main_window_display_modes(window), &it, 0, "Script", 1, "script", 2, TRUE, -1);
  }
  _mod_s = std::make_shared<mode_helper_script>(file, &_closing);
  gtk_combo_box_set_active_id(box, "script");
  return true;
}

void Session::change_mode(MainWindow* window, const char* id) {
  if (!id) return;
  if (_job_running) {
    // The running job ends first; the latest request wins.
    _pending_mode = id;
    return;
  }
  _mode = id;
  _job_running = true;
  set_job_widgets_sensitive(window, false);
  gtk_spinner_start(main_window_spinner(window));
  ModeChangeTask::post(shared_from_this());
}

void Session::finish_job(MainWindow* window) {
  static_cast<DrawBuffers&>(_drawn) = std::move(static_cast<DrawBuffers&>(_data));
  _data.DrawBuffers::clear();
  _data.colors.clear();
  _data.dirty = true;
  _job_running = false;
  set_job_widgets_sensitive(window, true);
  if (!_pending_mode.empty()) {
    const std::string next = std::move(_pending_mode);
    _pending_mode.clear();
    if (next != _mode) change_mode(window, next.c_str());
  }
  // A script waiting for its mode hears when the last change has ended.
  if (!_job_running && _script) answer_slot(_script->mode_done, 1);
}

}  // namespace tulk::show
