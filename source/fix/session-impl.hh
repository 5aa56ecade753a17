// tulk::fix::SessionImpl<Adapter, GL>: the editor's session (see
// session.hh) over the window's adapter and the GL function provider.
//
// The adapter is the session's only way to the window. It derives, not
// publicly, from GL, holds the window (a pointer and a guard; every call
// checks the guard, so a window already closed is never touched) and
// offers:
//   - the loops: ui_executor() (posts to the GUI thread, never inline),
//     on_ui_thread(), io_context(), thread_pool(), ssl_context();
//   - set_window(window_type*);
//   - the window calls: window_title, ui_message, ui_critical_error,
//     critical_error, ui_ask_password, ui_ask_retry, show_login_info,
//     init_list, list_select, list_update, display_login, combo(view) with
//     add(label, value, selected), ui_enable_channel, ui_set_range,
//     ui_attach_slave, ui_enable_action, ui_canvas_cursor, ui_progress,
//     ui_update_canvas, ui_set_description, ui_set_statistics,
//     ui_set_detailed_statistics (texts as UTF-8 string views),
//     ui_indicate_can_edit, ui_enable_view_highlight, ui_set_slices(which,
//     n) (the quality dialog's slider, 0 shown or 1 total slices, set with
//     its signals blocked), ui_range_limits(view) (the channel range
//     editor's {min, max}), ui_wait_cursor(on) (the application's override
//     cursor);
//   - the GL provider, inherited so the session can call it (the canvas's
//     context is current in init_opengl, deinit_opengl, canvas_resize and
//     canvas_render), and Resources, whose load(path) gives a GLSL source.
// The definitions are split by concern: session-ui.hh (construction,
// stages, messages), session-login.hh, session-select.hh, session-load.hh,
// session-apply.hh, session-view.hh (the window's view operations),
// session-gl-setup.hh, session-gl-geometry.hh, session-gl-cubes.hh (the
// canvas's GL side), session-guards.hh (the enabling states),
// session-submit.hh (the commit round trip every command shares),
// session-highlight.hh, session-navigate.hh (jumps and selections),
// session-tracing.hh (Connect, Extend, Branch, Attach), session-terminal.hh
// (End, End as, the automatic selection), session-delete.hh,
// session-examine.hh, session-annotate.hh (Report and Resolve error),
// session-neuron.hh (Raise node, Create, Rename and Remove neuron),
// session-refresh.hh (Refresh, the detailed statistics) and
// session-state-codes.hh (what the state table does to the window).
//
// Ownership: the window owns the session through shared_from_this; every
// completion, fiber and pool step holds the session (self()), so closing
// the window mid-work frees nothing in use. What the GUI thread queues for
// the window alone (the login dialog, a list click's jump) holds it weakly:
// a canvas closed before that runs takes the session with it, so the GL
// tables bound to its context go before the context (Qt keeps the function
// records of a table that outlives its context for good).
// Threads: the connection chain and the loading fibers run on the io
// thread, CPU work on the pool, everything that touches the window, the
// state tracker, the stage and the pre-lock on the GUI thread. The chain's
// members are written on the io thread before the chain queues the step
// that reads them on the GUI thread.
// Errors: network failures show a retry box, refusals and bad replies a
// critical error box, single failed addresses a status message.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "corelib/commit.hh"
#include "corelib/connection.hh"
#include "corelib/cube-builder.hh"
#include "corelib/cube.hh"
#include "corelib/fiber.hh"
#include "corelib/future.hh"
#include "corelib/likely.hh"
#include "corelib/vivev-api.hh"
#include "fix/autosel.hh"
#include "fix/canvas-colors.hh"
#include "fix/commit-steps.hh"
#include "fix/commit-submit.hh"
#include "fix/connect-job.hh"
#include "fix/draw-cache.hh"
#include "fix/fix-pos.hh"
#include "fix/graph/edge-model.hh"
#include "fix/model-sync.hh"
#include "fix/position.hh"
#include "fix/request-failure.hh"
#include "fix/session-gl-objects.hh"
#include "fix/session.hh"
#include "fix/state-manager.hh"
#include "fix/tracing-deltas.hh"
#include "fix/viewer-shared.hh"

namespace tulk::fix {

enum class ViewMode : std::int32_t { global = 0, closeup = 1, mixed = 2 };

// Tests of the canvas reach the view state through this (tests/fix/gl).
struct canvas_test_access;

template <class Adapter, class GL>
class SessionImpl final : public Session, private Adapter {
  friend struct canvas_test_access;

 public:
  using window_type = typename Adapter::window_type;

  template <class... A>
  explicit SessionImpl(A&&... adapter_args);
  ~SessionImpl() override = default;
  SessionImpl(const SessionImpl&) = delete;
  SessionImpl& operator=(const SessionImpl&) = delete;

  void constructed(window_type* window);

  // Session: connecting (session-login.hh).
  void login() override;
  void got_passwd(std::string&& password) override;
  void retry_connect() override;
  // Session: the window's view operations (session-view.hh).
  void change_total_slices(std::int32_t n) override;
  void change_shown_slices(std::int32_t n) override;
  void toggle_slice(bool on) override;
  void toggle_data_only(bool on) override;
  void xfunc_global_changed(double lo, double hi) override;
  void xfunc_closeup_changed(double lo, double hi) override;
  void activate_global_view() override;
  void activate_closeup_view() override;
  void select_closeup_changed(std::uint32_t channel) override;
  void select_global_changed(std::uint32_t channel) override;
  void change_scale(std::int32_t scale) override;
  void save_img(std::string&& file) override;
  void init_opengl(std::int32_t a, std::int32_t b, std::int32_t c) override;
  void deinit_opengl() override;
  void canvas_resize(std::int32_t width, std::int32_t height) override;
  void canvas_scale_factor_changed(std::int32_t factor) override;
  void canvas_render() override;
  void canvas_pressed(std::int32_t button, double x, double y, bool a, bool b, bool c, bool d) override;
  void canvas_released(std::int32_t button, double x, double y) override;
  void canvas_motion(double x, double y) override;
  void canvas_scroll(double delta) override;
  // Session: the editing commands.
  void highlight_loop() override;
  void highlight_neuron(std::int32_t direction) override;
  void highlight_raised() override;
  void highlight_orphan() override;
  void highlight_reset() override;
  void goto_position(std::string_view text) override;
  void goto_next_error() override;
  void clear_end_state() override;
  void resolve_error(std::string_view text) override;
  void report_error(std::string_view text) override;
  void raise_node() override;
  void create_neuron(std::string&& name) override;
  void rename_neuron(std::string&& name) override;
  void remove_neuron() override;
  void tracing_extend() override;
  void tracing_branch() override;
  void tracing_attach(std::int32_t how) override;
  void tracing_end() override;
  void tracing_end_as(std::string&& state) override;
  void tracing_delete() override;
  void tracing_examine() override;
  void view_refresh() override;
  void update_details() override;
  void select_node(node_id n) override;
  void select_noise(std::string_view text) override;
  void goto_target() override;
  void tracing_connect() override;
  void set_autosel_len(double len) override;

  // Read by the window and by tests.
  SessionStage stage() const noexcept { return _stage; }
  std::int32_t prelock_model() const noexcept { return _prelock_model.load(); }
  const edge_model& model() const noexcept { return _model; }
  edge_model& model() noexcept { return _model; }
  const commit_history& history() const noexcept { return _hist; }
  const std::vector<cube_info>& cube_infos() const noexcept { return _cube_infos; }
  // A benchmark's record of each own commit's steps (GUI thread, between commits).
  void record_steps(commit_steps* steps) noexcept { _steps = steps; }
  const std::vector<std::array<double, 4>>& xfunc_states() const noexcept { return _xfunc_states; }
  // The transfer ranges the views draw with (global, close-up: lo, hi).
  const std::array<std::array<double, 2>, 2>& view_xfuncs() const noexcept { return _xfunc; }
  std::uint64_t global_channel() const noexcept { return _global_ch; }
  std::uint64_t closeup_channel() const noexcept { return _closeup_ch; }
  const Position& current() const noexcept { return _cur_pos; }
  const Position& target() const noexcept { return _tgt_pos; }
  node_id list_selection() const noexcept { return _list_sel; }
  const std::vector<std::pair<node_id, node_attr>>& node_selection() const noexcept { return _sel_nodes; }
  bool highlight_shown() const noexcept { return _highlight_shown; }
  const delta<add_edge_>& path() const noexcept { return _path; }
  std::shared_ptr<const ConnectJob> connect_job() const noexcept { return _connect_job; }
  std::int32_t prelock_path() const noexcept { return _prelock_path; }
  bool cube_loaded(ViewMode m) const noexcept { return bool(_cubes[m == ViewMode::global ? 0 : 1]); }
  // An enabling state's value as the commands read it.
  int state(state_manager::secondary s) { return _state_man.get(s); }
  // Makes p the target, as a pick on the canvas does (GUI thread).
  void set_target(const Position& p);

  // The enabling states (session-guards.hh), in registration order.
  state_manager::secondary _is_ready, _ready_no_hl, _can_edit, _hl_state, _can_goto_target, _can_pick_current,
      _can_create_neuron, _can_rename_neuron, _can_remove_neuron, _can_clear_state, _can_resolve_error,
      _can_report_error, _can_raise_node, _can_connect, _can_extend, _can_attach, _can_end, _can_delete,
      _can_examine, _view_avail, _is_open, _can_refresh;

  using SubmitRes = tulk::SubmitRes;
  using submit_pair = submit_result;
  bool show_fps() const noexcept { return _show_fps; }
  ViewMode view_mode() const noexcept { return _view_mode; }
  const view_geometry& view_geom() const noexcept { return _geom; }
  const canvas_gl<GL>& canvas_gl_state() const noexcept { return _gl; }
  const ViewerShared<GL>& viewer_shared() const noexcept { return *_viewer_shared; }
  const cube& view_cube(std::size_t view) const noexcept { return _cubes[view]; }
  std::array<std::uint32_t, 3> closeup_offset() const noexcept { return _closeup_offset; }
  std::array<bool, 2> cube_loading() const noexcept { return _cube_loading; }
  std::array<double, 2> zoom() const noexcept { return _zoom; }
  std::filesystem::path get_state_cachepath() const;

 private:
  using ui_executor_type = decltype(std::declval<Adapter&>().ui_executor());
  using endpoint = boost::asio::ip::tcp::endpoint;
  using resolver = boost::asio::ip::tcp::resolver;

  std::shared_ptr<SessionImpl> self() { return std::static_pointer_cast<SessionImpl>(shared_from_this()); }
  io_executor io_ex() { return this->io_context().get_executor(); }
  std::string target_name() const;

  // session-ui.hh
  void change_stage(SessionStage s);
  void post_message(std::string&& m);
  void post_critical_error(std::string&& text, std::string&& info, std::string&& details);
  void post_ask_password(std::string&& who, std::string&& err);
  void post_ask_retry(std::string&& text, std::string&& info, std::string&& details);
  void set_prelock(std::int32_t v);
  // session-login.hh
  void start();
  void resolve();
  void get_passwd(std::string&& err);
  void connect();
  void range_connect(std::size_t entry, client_end&& conn);
  void handshake(client_end&& conn);
  void login(client_end&& conn);
  // session-select.hh
  void select(client_end&& conn);
  void get_catalog(client_end&& conn);
  void load_catalog(mem_file&& file);
  void get_state(client_end&& conn);
  void enter_stage3();
  void postConstruct();
  void fill_channels();
  // session-load.hh
  future<bool> load_latest_commits();
  bool do_load_latest(fiber_ctx& ctx);
  bool load_model_state(fiber_ctx& ctx, client_end conn);
  bool load_commits(fiber_ctx& ctx, client_end conn, std::uint64_t upto);
  bool progress_step(fiber_ctx& ctx);
  void latest_commits_loaded(likely<bool>&& outcome);
  // session-apply.hh
  bool model_apply(bool last);
  Position fix_pos(const Position& p, const anchor_id& a, const edge_model::view& v) const;
  Position fix_pos(const Position& p, FixPos f, const edge_model::view& v, node_id first) const;
  void jumpToPosition(const Position& p, const edge_model::view& v);
  void target_changed(const Position& p, const edge_model::view& v);
  void change_tgt_pos(const Position& p);
  void canvas_model_changed(const std::vector<std::uint32_t>& removed);
  void canvas_clear_path();
  void update_description(const edge_model::view& v);
  void update_model_stats(const edge_model::view& v);
  anchor_id anchor_of(const Position& p, const edge_model::view& v) const;
  // session-state-codes.hh
  void initialize_state_codes();
  // session-guards.hh
  void initialize_guards();
  int stretch_state();
  // session-submit.hh
  template <class T>
  submit_pair submit_commit(fiber_ctx& ctx, delta<T>&& d);
  template <class T>
  bool model_prepare(node_id first, delta<T>&& d);
  template <class Build>
  future<submit_pair> spawn_submission(Build&& build);
  template <class Own>
  void finish_submission(likely<submit_pair>&& outcome, bool path, Own&& own);
  void finish_clear_end_state(likely<submit_pair>&& outcome);
  void release_prelocks(bool path);
  // session-highlight.hh
  std::uint32_t highlight_start_edge();
  template <class Op>
  void start_highlight(const char* failure, Op&& op);
  void finish_highlight(likely<bool>&& outcome, const char* failure);
  // session-navigate.hh
  void jump(const Position& p, const edge_model::view& v);
  void select_node_task(node_id n);
  // session-tracing.hh
  void connect_done(const ConnectJob& job, likely<delta<add_edge_>>&& result);
  void canvas_set_path_data(delta<add_edge_>&& path);
  future<submit_pair> start_extend();
  future<submit_pair> start_branch();
  future<submit_pair> start_path_commit(state_manager::secondary guard, const path_fixes& fixes);
  void finish_extend(likely<submit_pair>&& outcome);
  future<submit_pair> start_attach(std::int32_t type);
  void finish_attach(likely<submit_pair>&& outcome);
  // session-terminal.hh
  future<submit_pair> start_end_as(std::string&& state);
  void finish_terminal(likely<submit_pair>&& outcome);
  void autosel_for_proofread(const edge_model::view& v);
  boundary_checker closeup_boundary() const;
  // session-delete.hh
  future<submit_pair> start_delete();
  void finish_delete(likely<submit_pair>&& outcome);
  // session-examine.hh
  future<submit_pair> start_examine();
  void finish_examine(likely<submit_pair>&& outcome);
  // session-annotate.hh
  future<submit_pair> start_report_error(std::string_view state);
  void finish_report_error(likely<submit_pair>&& outcome);
  future<submit_pair> start_resolve_error(std::string_view state);
  void finish_resolve_error(likely<submit_pair>&& outcome);
  // session-neuron.hh
  future<submit_pair> start_raise_node();
  void finish_raise_node(likely<submit_pair>&& outcome);
  future<submit_pair> start_neuron_create(std::string&& name);
  void finish_neuron_create(likely<submit_pair>&& outcome);
  future<submit_pair> start_neuron_rename(std::string&& name);
  void finish_neuron_rename(likely<submit_pair>&& outcome);
  void finish_neuron_remove(likely<submit_pair>&& outcome);
  // session-refresh.hh
  future<bool> start_refresh();
  bool do_refresh(fiber_ctx& ctx);
  void finish_refresh(likely<bool>&& outcome);
  void details_done(const std::optional<std::string>& text);
  // session-view.hh
  void initialize_states();
  void canvas_set_current();
  void canvas_set_closeup_info();
  void canvas_set_closeup_xfunc(double lo, double hi);
  void canvas_set_closeup_zoom(double zoom);
  void canvas_set_global_info();
  void canvas_set_global_xfunc(double lo, double hi);
  void canvas_set_global_zoom(double zoom);
  void canvas_set_view_mode();
  void canvas_set_data_only();
  void canvas_set_directions();
  void canvas_set_slice_mode();
  void canvas_set_slice_pars();
  void toggle_highlight(bool shown);
  void startDownloadCube();
  void cubeFinished(const std::error_code& ec, int progress);
  void calc_center(Position& p, std::uint64_t channel);
  void wait_cubes();
  void set_scale_factor(double factor);
  void set_view_mode(ViewMode mode);
  void switch_channel(int view, std::uint64_t channel);
  // session-gl-setup.hh
  void init_opengl_impl();
  void build_program(gl::Program<GL>& prog, const char* vert, const char* geom, const char* frag,
                     std::string_view defines);
  GLint uniform_location(const gl::Program<GL>& prog, const char* name);
  template <class U>
  void lookup_uniforms(const gl::Program<GL>& prog, U& locs, const uniform_names<U>& names);
  void fail_on_gl_error(const char* what);
  void teardown_gl() noexcept;
  void canvas_ready();
  // session-gl-geometry.hh
  void resizeFrameBuffers();
  template <unsigned V>
  void updateMVPMatrices();
  template <unsigned V>
  void updateZoomMinMax();
  template <unsigned V>
  void updateZoom();
  void updateInsetCenter();
  void updateInsetAxis();
  // session-gl-cubes.hh
  void initialize_gl_states();
  void upload_path();
  template <unsigned V>
  void updateCubeTexture();
  template <unsigned B>
  void updateCubeMatrix();
  // session-paint.hh
  std::size_t view_selector() const noexcept;
  float view_umpp() const noexcept;
  void paintEdge();
  void paintOpaque();
  void paintVolume();
  void paintVolumeImpl(const view_matrices& m, int texture, const std::array<double, 2>& xfunc, double zoom_min,
                       double zoom);
  void paintVolumeInset();
  void paintFinish();
  void bind_layer_textures();
  template <class U>
  void paintEdgeImpl(int vp_w, int vp_h, const mat4<float>& mView, const mat4<float>& mProj, float umpp,
                     const gl::Program<GL>& edge_prog, const U& eu, const edge_source_uniforms& src,
                     const gl::Program<GL>& node_prog, const U& nu);
  template <class Draw>
  void with_wide_viewport(int width, int height, const mat4<float>& proj, Draw&& draw);
  template <class U>
  void set_graph_uniforms(const U& u, const mat4<float>& mView, const mat4<float>& mProj);
  node_id current_neuron(const edge_model::view& v) const;
  void rebuild_draw_lists(const edge_model::view& v);
  unsigned upload_index_list(const std::vector<std::uint32_t>& idx);
  void delete_index_list(unsigned buffer);
  void warm_graph_programs();
  bool edge_near(const edge_model::edge& e) const;
  void cache_edge(std::uint32_t id, const edge_model::edge& e, node_id neuron);
  void cache_vertex(const edge_model::view& v, node_id id, const edge_model::vertex& x);
  void cache_property(const edge_model::view& v, const prop_id& p, const std::string& value);
  void push_mark(node_id id, const node_attr& a, unsigned size, unsigned colour);
  std::optional<node_attr> node_point(const edge_model::view& v, node_id n) const;
  void draw_mark(const canvas_color& c, const std::array<std::int32_t, 3>& at, int size, GLenum mode, int first,
                 int count);
  bool bind_cube_texture(int texture, const std::array<double, 2>& xfunc);
  // session-pick.hh
  std::array<int, 2> device_point(double x, double y) const;
  std::array<double, 6> handleRotate() const;
  std::array<int, 4> pixel_rect(int x0, int y0, int x1, int y1) const;
  void updateRectSel(int x0, int y0, int x1, int y1);
  void pick_pass(int side, const mat4<float>& proj);
  std::optional<edge_model::position> pick_target(std::uint32_t id, std::int32_t pos) const;
  void pick_position(const Position& picked);
  node_attr toGlobal(const vec3<float>& v) const;
  vec3<float> toLocal(const node_attr& a) const;

 public:
  // Picking, as a click and an Alt drag run it (GUI thread; the canvas's
  // context is made current here). Public for tests.
  bool pickPoint(int x, int y, Position& out);
  bool selectNodes(int x0, int y0, int x1, int y1, std::vector<std::pair<node_id, node_attr>>& out);
  // What the last rebuild drew, for tests: edge and node draw lists.
  std::size_t edge_lists() const noexcept { return _edge_cache.size(); }
  const std::vector<node_id>& drawn_nodes() const noexcept { return _node_list; }
  const std::array<std::array<float, 3>, 2>& pick_ray() const noexcept { return _pick_ray; }

 private:

  // The connection chain (io thread).
  std::optional<resolver> _resolver;
  resolver::results_type _addrs;
  endpoint _endpoint;
  client_end _conn;
  client_end _conn_pw;
  bool _state_loaded = false;
  std::string _secret;
  std::string _banner;
  std::int32_t _tier = 99;
  std::string _gecos;
  std::int32_t _proj_stage = 0;
  std::int32_t _proj_tier = 99;
  SessionStage _stage = SessionStage::Initial;
  vivev_api _api;
  // The repository.
  edge_model _model;
  commit_history _hist;
  // While the first load or a refresh runs: what the model holds applied,
  // which a failed load returns the history to.
  applied_history _applied;
  std::uint64_t _latest = 0;
  bool _load_failed = false;  // a commit's catch-up failed: nothing more is applied
  bool _updating = false;      // model_apply's updater is open: states wait
  std::atomic<bool> _dumping{false};  // a snapshot dump runs on the pool
  // The view.
  Position _cur_pos, _tgt_pos;
  anchor_id _cur_anchor, _tgt_anchor;
  FixPos _cur_fix, _tgt_fix;
  ViewMode _view_mode = ViewMode::global;
  std::vector<cube_info> _cube_infos;
  bool _has_global = false, _has_closeup = false;
  std::shared_ptr<cube_builder> _cube_builder;
  std::vector<std::array<double, 4>> _xfunc_states;
  std::uint64_t _global_ch = 0, _closeup_ch = 0;
  std::atomic<std::int32_t> _prelock_model{0};
  commit_steps* _steps = nullptr;
  std::int32_t _prelock_path = 0;
  std::uint32_t _total_slices = 480, _shown_slices = 480;
  std::int32_t _slice_delta = 0;
  bool _slice_mode = false, _data_only = false, _highlight_shown = false;
  std::array<double, 6> _directions{0, -1, 0, 0, 0, -1};
  std::vector<std::pair<node_id, node_attr>> _sel_nodes;
  delta<add_edge_> _path;  // the computed path of the last Connect
  std::shared_ptr<ConnectJob> _connect_job;
  bool _list_guard = true;
  node_id _list_sel = 0;
  double _autosel_len = 0;
  std::int32_t _scale = 0;
  std::array<double, 2> _zoom{1, 1};  // global, close-up
  std::array<std::array<double, 2>, 2> _xfunc{};  // global, close-up: lo, hi
  std::array<cube, 2> _cubes;  // global, close-up
  std::array<bool, 2> _cube_loading{false, false};
  std::array<std::uint32_t, 3> _closeup_offset{0, 0, 0};  // of the close-up block
  // The canvas (session-gl-*.hh).
  view_geometry _geom;
  canvas_gl<GL> _gl;
  std::shared_ptr<ViewerShared<GL>> _viewer_shared = std::make_shared<ViewerShared<GL>>();
  bool _viewer_initialized = false;
  // The trackers: _state_man's 27 primaries, _gl_state_man's 6.
  state_manager _state_man;
  state_manager::primary _st_closeup_cube, _st_closeup_info, _st_closeup_xfunc, _st_closeup_zoom, _st_global_cube,
      _st_global_info, _st_global_xfunc, _st_global_zoom, _st_cur_pos, _st_tgt_pos, _st_data_only, _st_directions,
      _st_view_mode, _st_slice_mode, _st_slice_delta, _st_slice_pars, _st_scale, _st_highlight, _st_list_sel,
      _st_cube_loading, _st_model_lock, _st_path_lock, _st_model, _st_path, _st_sel_nodes, _st_sel_rect, _st_stage;
  state_manager _gl_state_man;
  state_manager::primary _gl_st_closeup_cube, _gl_st_closeup_info, _gl_st_global_cube, _gl_st_path,
      _gl_st_scale_factor, _gl_st_scale;
  bool _show_fps = false;
  std::array<std::array<float, 3>, 2> _pick_ray{};
  bool _edges_dirty = true;
  // Painting: each edge's slot of the vertex pool, the draw lists, the
  // node marks (records and their node ids, in the same order).
  static constexpr GLbitfield clear_all = 0x4500;
  std::unordered_map<std::uint32_t, unsigned> _edge_slots;
  draw_cache<int, unsigned, unsigned> _edge_cache;
  draw_cache<unsigned, unsigned> _node_cache;
  std::vector<gl::canvas_vertex> _node_marks;
  std::vector<node_id> _node_list;
  std::chrono::steady_clock::time_point _fps_time{};  // none until the first frame
  long long _fps_frames = 0;
  // The pointer: device pixels at the press and now, the drag.
  enum : int { drag_none = 0, drag_rect = 1, drag_left = 2, drag_other = 4 };
  std::array<int, 2> _press{}, _last{};
  bool _moved = false, _additive = false;
  int _drag = drag_none;
  mat4<float> _press_matrix;
  std::array<float, 6> _press_dirs{};
  std::vector<GLuint> _sel_ids;
  std::vector<GLint> _sel_pos;
};

}  // namespace tulk::fix

#include "fix/session-ui.hh"
#include "fix/session-login.hh"
#include "fix/session-select.hh"
#include "fix/session-load.hh"
#include "fix/session-apply.hh"
#include "fix/session-view.hh"
#include "fix/session-gl-setup.hh"
#include "fix/session-gl-geometry.hh"
#include "fix/session-gl-cubes.hh"
#include "fix/session-paint.hh"
#include "fix/session-pick.hh"
#include "fix/session-guards.hh"
#include "fix/session-submit.hh"
#include "fix/session-highlight.hh"
#include "fix/session-navigate.hh"
#include "fix/session-tracing.hh"
#include "fix/session-terminal.hh"
#include "fix/session-delete.hh"
#include "fix/session-examine.hh"
#include "fix/session-annotate.hh"
#include "fix/session-neuron.hh"
#include "fix/session-refresh.hh"
#include "fix/session-state-codes.hh"
