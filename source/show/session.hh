// tulk::show::Session: the one object behind a viewer window, with the
// command-line arguments, the camera and the loaded node table.
//
// Ownership: always held by shared pointers (the window, pending tasks);
// the session refers to its window only weakly (_window). Threads: start,
// the window handlers and every completion run on the GUI thread; the
// data-loading task runs on the context's worker pool and writes the node
// table and bounds before it posts its completion, after which only the
// GUI thread reads them. Loading failures are caught in the task and shown
// by load_data_failed; nothing a file holds ends the process.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <memory>
#include <string>

#include "corelib/vec3.hh"
#include "show/args.hh"
#include "show/context.hh"
#include "show/loop-probe.hh"
#include "show/node-data.hh"

namespace tulk::show {

struct _MainWindow;
using MainWindow = _MainWindow;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Args = SessionArgs;
  using DiffState = show::DiffState;
  using LinkData = show::LinkData;
  using NodeData = show::NodeData;

  struct loop_helper {
    static int probe_loops(NodeTable& nodes) { return show::probe_loops(nodes); }
  };

  // Throws std::bad_weak_ptr when the context is not held by a shared pointer.
  Session(Context& ctx, Args args);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new main window sharing ownership of this session; its construction
  // calls start.
  MainWindow* create_window(GtkApplication* app);
  // Start-up on the GUI thread: subtitle, display modes, spinner, and the
  // data-loading task on the worker pool.
  void start(MainWindow* window);

  // The loading step of the start-up task (worker thread).
  void load_data();
  void load_data_swc();
  void load_data_repo();
  // The GUI-thread ends of loading.
  void load_data_cb(MainWindow* window);
  void load_data_failed(MainWindow* window, const std::string& file, const std::string& message);

  // Writes the comparison to "./tmpdiff.diff"; throws on failure.
  void dump_diff();
  // Hides or shows the reconstruction and queues a frame.
  void hide_graph(MainWindow* window, bool hide);

  // The window, or null when it is gone; a new reference when not null.
  MainWindow* window_ref();
  Context& context() noexcept { return *_ctx; }

  std::shared_ptr<Context> _ctx;
  Args _args;
  GWeakRef _window;
  bool _hide_graph = false;

  vec3<double> _center{0, 0, 0}, _dir{0, 1, 0}, _up{1, 0, 0};
  double _radius = 1, _radius_min = 0;
  bool _camera_dirty = false;
  vec3<double> _bbox_center{0, 0, 0};
  double _extent = 1, _step_base = 1e-4;

  struct Data {
    NodeTable nodes;
    bool loaded = false;
    bool dirty = false;
    int nloops = 0;
  } _data;

  std::array<double, 2> _xfunc{0, 1};
  std::uint32_t _cur_chan = 0;
  std::string _mode;
  std::string _user_filter;
};

// The mode a session starts in: "difference" when it can compare, else
// "result".
bool difference_available(const SessionArgs& args);

}  // namespace tulk::show
