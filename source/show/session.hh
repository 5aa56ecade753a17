// tulk::show::Session: the one object behind a viewer window, with the
// command-line arguments, the camera, the node table, the draw buffers and
// the GL objects. Split by concern: session.cc (start-up, loading),
// session-modes.cc (draw buffers, mode jobs), session-render.cc (GL,
// picking, the node text), session-camera.cc (camera and input),
// session-image.cc (the image catalog, cube loading, contrast).
//
// Ownership: always held by shared pointers (the window, pending tasks);
// the session refers to its window only weakly (_window). Threads: start,
// the window handlers and every completion run on the GUI thread; the
// data-loading task runs on the context's worker pool and writes the node
// table and bounds before it posts its completion, after which only the
// GUI thread reads them. Loading failures are caught in the task and shown
// by load_data_failed; nothing a file holds ends the process. One job at a
// time (loading, a mode change): while one runs the GUI thread neither
// reads the node table nor _data, and picking refuses.
#pragma once

// The renderer brings epoxy, which must come before any GL header.
#include "show/renderer.hh"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <exception>
#include <future>
#include <istream>
#include <string_view>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corelib/cube-builder.hh"
#include "corelib/cube.hh"
#include "corelib/downloader.hh"
#include "corelib/vec3.hh"
#include "fix/mat4.hh"
#include "show/args.hh"
#include "show/context.hh"
#include "show/draw-buffers.hh"
#include "show/image-arrival.hh"
#include "show/loop-probe.hh"
#include "show/mode-script.hh"
#include "show/mouse-gesture.hh"
#include "show/node-data.hh"
#include "show/playback-helper.hh"
#include "show/volume-blocks.hh"

namespace tulk::show {

struct _MainWindow;
using MainWindow = _MainWindow;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Args = SessionArgs;
  using DiffState = show::DiffState;
  using LinkData = show::LinkData;
  using NodeData = show::NodeData;
  using PointGL = show::PointGL;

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

  // Images. parse_catalog runs on the worker pool: it fills _cube_infos
  // and answers the channel to show first (0: none); throws the catalog's
  // errors, "no inverse", and refuses locations of another scheme than an
  // https:// catalog's. The rest run on the GUI thread.
  std::uint32_t parse_catalog(std::istream& in);
  // The catalog chain of start: download, parsing on the pool, then
  // load_catalog_cb; failures leave the session without image.
  void start_catalog();
  void catalog_progress(const std::error_code& ec, int progress);
  void load_catalog_cb(MainWindow* window, std::uint32_t chan);
  // Asks the builder for the current channel (_cur_chan != 0); true when
  // a load started.
  bool do_refresh_image(MainWindow* window);
  void refresh_image(MainWindow* window);
  void image_progress(const std::error_code& ec, int progress);
  // The GUI end of an ImageArrivalTask: the batch's cubes and their block
  // maxima replace those of their kinds; true when one of them is shown
  // now. image_changed queues the frame that shows it; image_load_done
  // stops the spinner and answers a script waiting for the image, once no
  // batch is on its way (_image_arrivals).
  bool install_cubes(std::vector<ArrivedCube>& batch);
  void image_changed(MainWindow* window);
  void image_load_done(MainWindow* window);
  void update_xfunc(MainWindow* window, int index, double value);
  // The cube of _cur_chan, or null.
  const cube* current_cube() const noexcept;
  // The block maxima of current_cube() when they came with it, else an
  // empty handle (the upload makes them).
  const cube& current_maxima() const noexcept;

  // Draw buffers of the node table by the current mode, into _data
  // (worker thread; _data's buffers empty at entry).
  void load_data_prepare_buffer();
  // The mode selector's choice: a job rebuilds the buffers; a request
  // while a job runs waits for it. A null id changes nothing.
  void change_mode(MainWindow* window, const char* id);
  // Switches to the "script" mode with a new mode script (so the file is
  // read again); refused (false) while a job runs.
  bool change_mode_s(MainWindow* window, const std::string& file);
  // Whether a job (loading, a mode change) owns the node table and _data.
  bool job_running() const noexcept { return _job_running; }
  // The GUI step of a job that rebuilt _data: its buffers become the drawn
  // ones, a waiting mode request starts.
  void finish_job(MainWindow* window);

  // GL, with the canvas's context current (GUI thread). init_opengl throws
  // std::runtime_error; the canvas shows it as its error.
  void init_opengl(MainWindow* window, int scale, int width, int height);
  void deinit_opengl(MainWindow* window);
  void resize(MainWindow* window, int width, int height);
  void render(MainWindow* window);
  // Answers the waiting screenshot request from the frame just drawn.
  void take_screenshot();
  // The derived camera values, when _camera_dirty; then clears it.
  void update_camera();
  // The clip-to-texture map of the shown cube (from update_camera).
  void update_texture_map(const cube& c);
  // Marks the camera changed, updates it and queues a frame.
  void camera_changed(MainWindow* window);

  // A screenshot taken right after the next frame (queued here): the
  // frame at _shot_scale times the logical size, raw or reduced to it;
  // with _shot_size set the canvas is resized to it first.
  // A frame that throws hands its error to `failed` instead.
  void request_screenshot(MainWindow* window, bool raw, std::function<void(Surface)> done,
                          std::function<void(std::exception_ptr)> failed = {});

  // Playback (GUI thread). jump_frame1: the frame entry's text, or "next"
  // without one; a refusal is a warning box. jump_frame: a job moves the
  // table to frame num; a request while a job runs is refused (false).
  using playback_helper = show::playback_helper;
  void jump_frame1(MainWindow* window, const char* text);
  bool jump_frame(MainWindow* window, std::uint64_t num);
  void change_user(MainWindow* window, const char* id);
  void locate_camera(MainWindow* window);
  // Playback controls follow the one-job rule.
  void set_job_widgets_sensitive(MainWindow* window, bool sensitive);

  // Meshes: the file is read on the worker pool and appended on the GUI
  // thread; `done` hears the outcome there (a null pointer: appended, or
  // the window is gone). clear_meshes releases them with the canvas's
  // context current.
  void load_mesh_async(const std::string& file, std::array<float, 4> color,
                       std::function<void(std::exception_ptr)> done);
  void clear_meshes(MainWindow* window);

  // Scripting (GUI thread). run_script starts the session's one script on
  // a thread of its own; a second is refused with a warning box.
  struct script_helper;
  void run_script(std::string_view path);
  // The end of a script run: its message box, or closing the window.
  void script_finished(bool failed, const std::string& message);
  // The window is going: parked script calls fail, Lua code stops.
  void window_closed();
  // The size (logical pixels) screenshot frames are drawn at, and their
  // supersampling factor when s > 0; answers the size now in effect.
  std::array<std::int32_t, 2> set_shot_size(std::int32_t w, std::int32_t h, std::int32_t s);
  // Shows channel `chan` (0: none); `done` is answered at once or when the
  // load it starts ends.
  void script_load_image(MainWindow* window, std::uint32_t chan, std::promise<void> done);
  std::uint64_t channel_count() const noexcept;

  // Input (logical pixels from the canvas's top-left corner).
  void scroll_event(MainWindow* window, double dy);
  void button_press_event(MainWindow* window, std::uint32_t button, double x, double y, bool shift, bool control,
                          bool single);
  void motion_notify_event(MainWindow* window, double x, double y);
  void button_release_event(MainWindow* window, std::uint32_t button, double x, double y);
  // The node under the pointer, or -1.
  std::int64_t pick_node(MainWindow* window, int x, int y);
  // Shows the node's text over the canvas; -1 hides it.
  void show_node(MainWindow* window, std::int64_t id);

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

  // The node table and the draw buffers a job fills; the GUI thread reads
  // them only after the job has handed over (finish_job).
  struct Data : DrawBuffers {
    NodeTable nodes;
    bool loaded = false;
    bool dirty = false;  // _drawn must be uploaded
    int nloops = 0;
  } _data;
  // The buffers frames and picking use: the last ones handed over.
  DrawBuffers _drawn;
  bool _job_running = false;
  std::string _pending_mode;

  Renderer _gl;
  int _scale_factor = 1;
  mat4<float> _mView, _mView_inv, _mProj, _mProj_inv;
  std::array<std::int32_t, 3> _pos_offset{};
  float _thickness = 0;
  std::array<std::int32_t, 2> _layer_offset{};
  struct ShotRequest {
    bool raw = false;
    std::function<void(Surface)> done;
    std::function<void(std::exception_ptr)> failed;
  };
  std::optional<ShotRequest> _shot_done;
  std::array<std::int32_t, 2> _shot_size{0, 0};
  std::int32_t _shot_scale = 1;

  MouseState _mouse;
  double _drag_radius = 1;
  vec3<double> _drag_dir{0, 1, 0}, _drag_up{1, 0, 0}, _drag_center{0, 0, 0};
  mat4<double> _drag_unproject;

  std::shared_ptr<script_helper> _script;
  // Set when the window has gone: Lua code of the display mode stops.
  std::atomic<bool> _closing{false};
  // Read by a script's checks on its own thread.
  std::atomic<int> _max_texture_size{16384};
  std::atomic<bool> _catalog_ready{false};

  std::array<double, 2> _xfunc{0, 1};
  std::uint32_t _cur_chan = 0;
  std::vector<cube_info> _cube_infos;
  std::shared_ptr<cube_builder> _cube_builder;
  std::unique_ptr<downloader> _catalog_download;
  cube _cube_tiled;
  std::array<std::uint32_t, 3> _cube_tiled_offset{};
  std::uint32_t _cube_tiled_chan = 0;
  cube _cube_whole;
  std::uint32_t _cube_whole_chan = 0;
  BlockMaxima _cube_tiled_maxima, _cube_whole_maxima;
  // Image arrivals one after the other on the pool; those posted and not
  // yet installed (GUI thread).
  boost::asio::strand<boost::asio::thread_pool::executor_type> _image_strand;
  int _image_arrivals = 0;
  bool _image_dirty = false;
  mat4<float> _mrTexViewProj;
  std::string _mode;
  std::string _user_filter;
  std::shared_ptr<playback_helper> _playback;
  // Replaced only while no job runs: a preparation reads it.
  std::shared_ptr<mode_helper_script> _mod_s;
};

// The mode a session starts in: "difference" when it can compare, else
// "result".
bool difference_available(const SessionArgs& args);

}  // namespace tulk::show
