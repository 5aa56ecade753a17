// Session: repository playback, the frame controls and the frame jobs.
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <system_error>

#include "corelib/print.hh"
#include "show/error-line.hh"
#include "show/gui-completion.hh"
#include "show/main-window.hh"
#include "show/script-helper.hh"
#include "show/session.hh"

namespace tulk::show {
namespace {

// Half the space diagonal of a cube with side e is e * 0.5 * sqrt(3), so a side of 100 gives a
// radius of about 86.6 that takes in the whole cube from its centre.
constexpr double kSqrt3 = 1.7320508075688772;

// A frame change: the helper moves the table on the worker pool and the
// buffers are rebuilt there; the GUI step hands them over. A jump the
// archive contradicts puts the table back to the frame shown before.
class FrameJumpTask {
 public:
  static void post(std::shared_ptr<Session> s, std::uint64_t num) {
    boost::asio::thread_pool& pool = s->context().thread_pool();
    // The lambda owns the task, and it is mutable because operator() moves _session out into the
    // completion.
    boost::asio::post(pool, [task = FrameJumpTask(std::move(s), num)]() mutable { task(); });
  }

 private:
  FrameJumpTask(std::shared_ptr<Session> s, std::uint64_t num) : _session(std::move(s)), _num(num) {}

  struct Outcome {
    bool changed = false;
    std::uint64_t num = 0;
    std::string message;
  };

  // Runs on the worker pool while _job_running keeps the GUI thread off the table. A failed jump
  // is followed by restore and then by the same rebuild, so the buffers match whichever frame the
  // table ended on.
  void operator()() {
    Session& s = *_session;
    Outcome outcome{false, _num, {}};
    // Read before the jump, as restore needs the frame that was shown until now.
    const std::uint64_t before = s._playback->_nodes_ver;
    try {
      outcome.changed = s._playback->jump_to(_num, s._data.nodes);
    } catch (const std::exception& e) {
      outcome.message = e.what();
      restore(before);
    }
    try {
      rebuild();
    } catch (const std::exception& e) {
      // The jump's own error comes first; a rebuild error is reported only when the jump
      // succeeded. Half-built buffers are emptied, so finish_job then hands over nothing to draw.
      if (outcome.message.empty()) outcome.message = e.what();
      s._data.DrawBuffers::clear();
    }
    post_gui_completion<Outcome>(std::move(_session), std::move(outcome), &FrameJumpTask::finish);
  }

  void restore(std::uint64_t frame) {
    Session& s = *_session;
    try {
      s._playback->jump_to(frame, s._data.nodes);
    } catch (const std::exception& e) {
      // Nothing good to show: an empty frame 0.
      std::cerr << "error: frame " << frame << ": " << e.what() << '\n' << std::flush;
      s._data.nodes.clear();
      s._playback->_nodes_ver = 0;
    }
  }

  // load_data_prepare_buffer expects empty buffers, so they are cleared first. The loop count
  // belongs to the table and is taken anew for the new frame.
  void rebuild() {
    Session& s = *_session;
    s._data.DrawBuffers::clear();
    s._data.nloops = Session::loop_helper::probe_loops(s._data.nodes);
    s.load_data_prepare_buffer();
  }

  static void finish(Session& s, MainWindow* window, Outcome& outcome) {
    gtk_spinner_stop(main_window_spinner(window));
    print("frame change finished");
    // Taken from the playback state and not from outcome.num: after a failed jump the table is
    // back at the earlier frame, or at 0, and the label has to name that one.
    const std::uint64_t shown = s._playback->_nodes_ver;
    gtk_label_set_markup(main_window_commit_info(window), format_commit_info(shown, s._playback->_infos).c_str());
    gtk_widget_show(GTK_WIDGET(main_window_commit_info(window)));
    gtk_widget_show(main_window_locate_button(window));
    // The job ends before the script's seek is answered, so a script that seeks again on the
    // answer is not refused because of this job.
    s.finish_job(window);
    print("update");
    gtk_gl_area_queue_render(main_window_canvas(window));
    if (!outcome.message.empty()) {
      const std::string text = "frame " + std::to_string(outcome.num) + ": " + outcome.message;
      print_error_line(text);
      if (s._script && s._script->seek_done)
        fail_slot(s._script->seek_done, text);
      else
        main_window_show_warning(window, "Failed to jump to specified commit.", text);
      return;
    }
    if (s._script) answer_slot(s._script->seek_done);
  }

  std::shared_ptr<Session> _session;
  std::uint64_t _num;
};

}  // namespace

// The helper is stored only after load_repo has returned. If that throws, _playback stays null and
// jump_frame and locate_camera do nothing.
void Session::load_data_repo() {
  _playback.reset();
  auto p = std::make_shared<playback_helper>();
  p->load_repo(_args.repo_file);
  _playback = std::move(p);
  _data.nodes.clear();
  _data.nloops = loop_helper::probe_loops(_data.nodes);
  const DoubleBounds& b = _playback->_bounds;
  // Starting at 1 keeps the extent, and the step derived from it, above zero when no commit has a
  // position or all lie in one point. With x from 0 to 40000 and shorter other axes, the centre's
  // x is 20000, the extent 40000 and the step 4.
  double extent = 1;
  for (std::size_t i = 0; i < 3; ++i) {
    if (b.min[i] <= b.max[i]) {
      _bbox_center[static_cast<int>(i)] = (b.min[i] + b.max[i]) / 2;
      extent = std::max(extent, b.max[i] - b.min[i]);
    } else {
      _bbox_center[static_cast<int>(i)] = 0;  // no commit has a position: the origin
    }
  }
  _extent = extent;
  _step_base = _extent / 10000;
}

void Session::set_job_widgets_sensitive(MainWindow* window, bool sensitive) {
  gtk_widget_set_sensitive(GTK_WIDGET(main_window_select_mode(window)), sensitive);
  // The mode selector follows jobs in every session, the frame entry and buttons only in playback;
  // elsewhere they are left as they are.
  if (!_args.playback) return;
  gtk_widget_set_sensitive(GTK_WIDGET(main_window_frame_entry(window)), sensitive);
  for (GtkWidget* b : main_window_frame_buttons(window)) gtk_widget_set_sensitive(b, sensitive);
}

void Session::jump_frame1(MainWindow* window, const char* text) {
  if (!_playback || _job_running) return;
  std::uint64_t target = 0;
  const std::errc ec = text ? parse_frame_target(text, _playback->size(), target)
                            : next_frame_target(_playback->_infos, _playback->_nodes_ver, _user_filter, target);
  if (ec != std::errc{}) {
    main_window_show_warning(window, "Failed to jump to specified commit.",
                             std::make_error_code(ec).message());
    return;
  }
  jump_frame(window, target);
}

bool Session::jump_frame(MainWindow* window, std::uint64_t num) {
  // num may equal size(): frame 0 is the empty table and frame n the state after commit n, so
  // three commits give frames 0 to 3.
  if (!_playback || _job_running || num > _playback->size()) return false;
  // Raised before the task is posted, so another request on the GUI thread is refused from here
  // on.
  _job_running = true;
  set_job_widgets_sensitive(window, false);
  gtk_spinner_start(main_window_spinner(window));
  FrameJumpTask::post(shared_from_this(), num);
  return true;
}

void Session::change_user(MainWindow*, const char* id) {
  if (id) _user_filter = id;
}

void Session::locate_camera(MainWindow* window) {
  if (!_playback || _job_running) return;
  const std::uint64_t n = _playback->_nodes_ver;
  vec3<double> centre = _bbox_center;
  double half = _extent * 0.5 * kSqrt3;
  // Frame n shows commit n, whose entry is n - 1. Frame 0 has no commit and keeps the box of the
  // whole repository set above.
  if (n > 0 && n <= _playback->size()) {
    const bbox_int& ib = _playback->_infos[n - 1].bounds;
    // A commit that moved nothing has no place to look at.
    if (ib.empty()) return;
    const DoubleBounds b = DoubleBounds::decode(ib);
    for (std::size_t i = 0; i < 3; ++i) centre[static_cast<int>(i)] = (b.min[i] + b.max[i]) / 2;
    // The floor of 1 keeps a commit at a single point from giving a zero radius. A box of 30 by 10
    // by 0 gives m = 30 and half = 30 * 0.5 * 1.732, about 26.
    const double m = std::max({1.0, b.max[0] - b.min[0], b.max[1] - b.min[1]});
    half = std::max(b.max[2] - b.min[2], m) * 0.5 * kSqrt3;
    // Nor has one that reaches infinity.
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(centre.z) || !std::isfinite(half))
      return;
  }
  _center = centre;
  // The minimum radius, set when loading ended, also holds here, so a tiny commit does not bring
  // the camera closer than that.
  _radius = std::max(_radius_min, half);
  camera_changed(window);
}

}  // namespace tulk::show
