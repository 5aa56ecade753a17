/*
 * Starts a viewer session, loads its data and brings the result to the window. On the GUI thread,
 * start picks the first mode, marks a job as running and posts the loading task; on the worker
 * pool, load_data fills the node table and bounds and then the draw buffers for that mode. Control
 * returns to the GUI thread in load_data_cb or load_data_failed, and both end the job through
 * finish_job. The image catalog and the mesh load beside this and report on their own, so their
 * failure does not stop the data. A script starts last, when the job has ended.
 */
#include "show/session.hh"

#include "show/error-line.hh"

#include <exception>
#include <iostream>

#include "corelib/print.hh"
#include "show/data-load-task.hh"
#include "show/diff-dump.hh"
#include "show/main-window.hh"
#include "show/script-helper.hh"
#include "show/swc-load.hh"

namespace tulk::show {
namespace {

// Half of it times a cube's side is the distance from the centre to a corner, the radius that
// takes in the whole cube.
constexpr double kSqrt3 = 1.7320508075688772;

void set_subtitle(MainWindow* window, const SessionArgs& args) {
  std::string subtitle;
  // Playback wins over files to show. With several files only the first is named: "a.swc" and
  // "b.swc" give "a.swc ...".
  if (args.playback) {
    subtitle = args.repo_file;
  } else if (!args.swc_files.empty()) {
    subtitle = args.swc_files.front();
    if (args.swc_files.size() >= 2) subtitle += " ...";
  }
  gtk_header_bar_set_subtitle(main_window_header_bar(window), subtitle.c_str());
}

// Each row's enabled column: "result" and "reconstruction" always,
// "difference" when it can be shown.
void enable_modes(MainWindow* window, bool difference) {
  GtkTreeModel* model = GTK_TREE_MODEL(main_window_display_modes(window));
  GtkTreeIter it;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
    gchar* id = nullptr;
    gtk_tree_model_get(model, &it, 1, &id, -1);
    // A row without an id must not reach string_view as null. The view points into id, which is
    // why id is freed only at the end of the round.
    const std::string_view mode = id ? id : "";
    const bool enabled = mode == "result" || mode == "reconstruction" || (mode == "difference" && difference);
    gtk_list_store_set(GTK_LIST_STORE(model), &it, 2, enabled, -1);
    g_free(id);
  }
}

// Makes id active without running the combo box's "changed" handlers that
// take the window as data.
void set_active_quietly(GtkComboBox* box, MainWindow* window, const char* id) {
  const auto mask = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  const guint changed = g_signal_lookup("changed", GTK_TYPE_COMBO_BOX);
  // Handlers are matched by signal and by the window as their data, so the combo box's own inner
  // handlers still run. The count tells whether there is anything to unblock.
  const guint blocked = g_signal_handlers_block_matched(box, mask, changed, 0, nullptr, nullptr, window);
  gtk_combo_box_set_active_id(box, id);
  if (blocked) g_signal_handlers_unblock_matched(box, mask, changed, 0, nullptr, nullptr, window);
}

}  // namespace

bool difference_available(const SessionArgs& args) { return args.playback || !args.diff_files.empty(); }

Session::Session(Context& ctx, Args args)
    : _ctx(ctx.shared_from_this()), _args(std::move(args)), _image_strand(ctx.thread_pool().get_executor()) {
  // The weak reference must be initialised before use and cleared in the destructor, because GLib
  // keeps track of its address.
  g_weak_ref_init(&_window, nullptr);
  _data.nodes.max_load_factor(1.0);
}

Session::~Session() { g_weak_ref_clear(&_window); }

MainWindow* Session::window_ref() { return static_cast<MainWindow*>(g_weak_ref_get(&_window)); }

MainWindow* Session::create_window(GtkApplication* app) {
  print("before new ", static_cast<const void*>(this));
  MainWindow* window = main_window_new(app, this);
  print("after new");
  return window;
}

// The session must already be held by a shared pointer, or shared_from_this throws. The window is
// stored first, as the work started below finds it through window_ref.
void Session::start(MainWindow* window) {
  auto self = shared_from_this();
  g_weak_ref_set(&_window, window);
  set_subtitle(window, _args);
  const bool difference = difference_available(_args);
  enable_modes(window, difference);
  _mode = difference ? "difference" : "result";
  // Set quietly because no mode job is wanted here: load_data itself prepares the buffers for
  // _mode.
  set_active_quietly(main_window_select_mode(window), window, _mode.c_str());
  _user_filter = ".all";
  set_active_quietly(main_window_user_filter(window), window, _user_filter.c_str());
  // The playback controls wait for repository playback.
  gtk_widget_set_sensitive(main_window_playback_frame(window), FALSE);
  gtk_spinner_start(main_window_spinner(window));
  // Loading is the first job: no mode change until it ends.
  _job_running = true;
  gtk_widget_set_sensitive(GTK_WIDGET(main_window_select_mode(window)), FALSE);
  // From here on the worker may read _mode, so it has to be final by now; _job_running is already
  // up and holds back mode changes.
  DataLoadTask::post(std::move(self));
  main_window_set_action_enabled(window, "load-image", false);
  if (!_args.image_url.empty()) start_catalog();
  if (!_args.mesh_file.empty()) {
    // Reported as a failed load; the rest of the window works on.
    load_mesh_async(_args.mesh_file.string(), {0.5f, 0.5f, 0.5f, 0.5f}, [self = shared_from_this()](std::exception_ptr e) {
      if (!e) {
        // The window may have closed while the mesh was read; then there is no frame to queue.
        if (MainWindow* w = self->window_ref()) {
          gtk_gl_area_queue_render(main_window_canvas(w));
          g_object_unref(w);
        }
        return;
      }
      std::string message;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        message = x.what();
      }
      const std::string file = self->_args.mesh_file.string();
      print_error_line(file, ": ", message);
      if (MainWindow* w = self->window_ref()) {
        main_window_show_warning(w, "Failed to load data.", file + ": " + message);
        g_object_unref(w);
      }
    });
  }
}

// The table has to be complete before the buffers are made from it. Exceptions leave this function
// and are for the loading task to catch.
void Session::load_data() {
  print("load data...");
  if (_args.playback)
    load_data_repo();
  else
    load_data_swc();
  load_data_prepare_buffer();
}

void Session::load_data_swc() {
  SwcLoader loader(_data.nodes, !_args.diff_files.empty());
  loader.reserve_for(_args.swc_files);
  // Shown files go in first, then the reference files, and compare runs when both sides are there.
  // Loops are probed and bounds taken from the finished table.
  for (const std::string& f : _args.swc_files) loader.read_shown(f);
  for (const std::string& f : _args.diff_files) loader.read_reference(f);
  loader.compare();
  _data.nloops = loader.probe_loops();
  const DataBounds b = loader.bounds();
  _bbox_center = b.center;
  _extent = b.extent;
  _step_base = b.step_base;
}

void Session::load_data_cb(MainWindow* window) {
  print("load data finished");
  _dir = {0, 1, 0};
  _up = {1, 0, 0};
  _center = _bbox_center;
  // An extent of 2000 gives a radius of about 1732. In playback the step base is then 0.2, which
  // makes the smallest radius 10.
  _radius = 0.5 * _extent * kSqrt3;
  _radius_min = 50 * _step_base;
  // Set on success alone: frame_view draws the graph only when it is true, so a failed load shows
  // none.
  _data.loaded = true;
  if (_playback) {
    for (const std::string& user : _playback->_users) {
      GtkTreeIter it;
      gtk_list_store_append(main_window_users_list(window), &it);
      gtk_list_store_set(main_window_users_list(window), &it, 0, user.c_str(), 1, user.c_str(), -1);
    }
    gtk_label_set_markup(main_window_commit_info(window), format_commit_info(0, _playback->_infos).c_str());
    gtk_widget_show(GTK_WIDGET(main_window_commit_info(window)));
    gtk_widget_show(main_window_locate_button(window));
    gtk_widget_set_sensitive(main_window_playback_frame(window), TRUE);
  }
  // The camera values are in place before the job ends. The script comes after that, so its first
  // requests are not refused because of loading.
  finish_job(window);
  camera_changed(window);
  if (!_args.script_file.empty()) run_script(_args.script_file);
}

void Session::load_data_failed(MainWindow* window, const std::string& file, const std::string& message) {
  print_error_line(file, ": ", message);
  // The job must end on failure too, or _job_running would stay set and each later mode change
  // would wait for good.
  finish_job(window);
  main_window_show_warning(window, "Failed to load data.", file + ": " + message);
}

void Session::dump_diff() { write_diff_file(DIFF_FILE, diff_text(_data.nodes)); }

void Session::hide_graph(MainWindow* window, bool hide) {
  _hide_graph = hide;
  print("update");
  gtk_gl_area_queue_render(main_window_canvas(window));
  // The answer means that the frame is queued, not that it has been drawn.
  if (_script) answer_slot(_script->hide_done, 1);
}

}  // namespace tulk::show
