// Window::PRIV: the session behind the proofreading window.
//
// It holds the window's forms and dialogs (Qt-owned; the session keeps
// guarded or raw pointers only) and the connection chain: start, resolve,
// connect, range_connect, handshake, login and the password round-trip.
// Each network step runs on the application's io thread and names the
// next one as its request's continuation; every continuation holds the
// session by a shared reference (shared_from_this). Everything shown to
// the user is handed to the GUI thread holding a weak one, and there the
// guarded _window is checked first.
//
// Threads: setupUi, postConstruct, load_display_settings, the widget
// members, the catalog's channels and contrast states and the cube
// builder's callbacks belong to the GUI thread; _args, _resolver, _addrs,
// _addr, _conn, _conn_pw, _banner, _tier and _gecos to the io thread once
// a session runs (the GUI thread writes _args only before it posts start).
// From stage 3 on the GUI thread owns the positions, the seed state, the
// cube and the guard _prelock_model; a whole-model job (load, Refresh, next
// cube, seed step) starts there only with the guard at 0 and sets it to -1,
// its fiber on the io thread then owns _hist and stages into _model on the
// pool, and its finishing step on the GUI thread applies and frees the
// guard. A Connect search reads the model on the pool as one of the
// guard's readers (n > 0); only the newest search's path is taken.
// Errors: no exception leaves a step; failures become one of the
// window's boxes.
#pragma once

#include <QPointer>

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/connection.hh"
#include "corelib/cube-builder.hh"
#include "corelib/cube.hh"
#include "corelib/fiber.hh"
#include "corelib/future.hh"
#include "corelib/likely.hh"
#include "corelib/vivev-api.hh"
#include "fix/commit-submit.hh"
#include "fix/graph/edge-model.hh"
#include "fix/autosel.hh"
#include "fix/connect-job.hh"
#include "fix/fix-pos.hh"
#include "fix/model-sync.hh"
#include "fix/position.hh"
#include "guilib/login-dialog.hh"
#include "guilib/password-dialog.hh"
#include "proofread/ui-display-dialog.hh"
#include "proofread/cube-box.hh"
#include "proofread/gui-keep-awake.hh"
#include "proofread/seed-generator.hh"
#include "proofread/ui-window.hh"
#include "proofread/window.hh"

class QDialog;
class QMenu;
class QProgressBar;

namespace tulk::proofread {

class Window::PRIV : public std::enable_shared_from_this<Window::PRIV> {
 public:
  using tcp = boost::asio::ip::tcp;

  explicit PRIV(Window& window);
  ~PRIV();
  PRIV(const PRIV&) = delete;
  PRIV& operator=(const PRIV&) = delete;

  // GUI thread.
  void setupUi();
  void load_display_settings(QSettings& store);
  void apply_edit_mode(int stage, int tier);
  // Wiring once the repository's state is known; again on every entry.
  void postConstruct();
  // The Display dialog's close-up choice and contrast.
  void select_closeup_changed(int index);
  void closeup_xfunc_changed(double low, double up);
  // Hands a step to the io thread, holding the session.
  void post_start();
  void post_connect();
  void post_got_passwd(std::string&& password);

  // The connection chain; io thread.
  void start();
  void resolve();
  void connect();
  void range_connect(tcp::resolver::results_type::const_iterator entry, client_end&& conn);
  void handshake(client_end&& conn);
  void login(client_end&& conn);
  void get_passwd(const std::string& message);
  void got_passwd(std::string&& password);

  // Messages to the window; any thread.
  void critical_err(const std::string& message, const std::string& info, const std::string& detail);
  void ask_retry(const std::string& message, const std::string& info, const std::string& detail);
  void show_message(const std::string& text);
  void warning_msg(const std::string& message, const std::string& info);

  // Repository selection, catalog and state; io thread. The values of
  // SELECT travel with the call posted to the GUI thread.
  void select(client_end&& conn);
  void get_catalog(client_end&& conn, vivev_api::select_result&& sel);
  void load_catalog(mem_file&& file);
  void get_state(client_end&& conn, vivev_api::select_result&& sel);
  void take_selection(vivev_api::select_result&& sel);  // GUI thread

  // Stage 3: the model brought up to the repository, then a seed (GUI
  // thread, fibers on the io thread, staging on the pool).
  void enter_stage3();
  future<bool> load_latest_commits();
  bool do_load_latest(fiber_ctx& ctx);
  bool load_model_state(fiber_ctx& ctx, client_end conn);
  std::filesystem::path get_state_cachepath() const;
  bool load_commits(fiber_ctx& ctx, client_end conn, std::uint64_t upto);
  bool model_filter(fiber_ctx& ctx);
  // The filter step of model_filter on the calling thread.
  bool filter_staged();
  bool model_filter(fiber_ctx& ctx, const world_box& box);
  bool model_apply(bool last);
  // A finishing step's apply: on false the staging is dropped, the history
  // returned to what the model holds, and "model apply error" shown.
  bool final_apply();
  bool latest_commits_loaded(likely<bool>&& r);
  // The first load and the next cube: latest commits, then a seed.
  void start_latest_and_seed();
  void post_dump(std::uint64_t counted);

  // Refresh; GUI thread but do_refresh (fiber).
  void on_view_refresh();
  future<bool> start_refresh();
  bool do_refresh(fiber_ctx& ctx);
  void finish_refresh(likely<bool>&& r);

  // The seed workflow; GUI thread.
  future<bool> find_seed_pos();
  world_box move_to_seed(node_id node);
  void startDownloadCube();
  void wait_cube();
  void cubeFinished(const std::error_code& ec, int progress);
  void present_cube(likely<bool>&& r);
  void on_goto_next_cube();

  // Positions and the node walk; GUI thread, the caller holding a read
  // lock where a view is passed.
  void jumpToPosition(const fix::Position& pos, const edge_model::view& v);
  void target_changed(const fix::Position& pos, const edge_model::view& v);
  void jump_next_node();
  void pick_position();
  void pick_position(const fix::Position& pos);
  void calc_center(fix::Position& pos, std::size_t channel);
  void goto_target();
  void selection_changed();

  // The canvas's side of the positions, the model and the cube: the one
  // place that pushes session state into the canvas (GUI thread; nothing
  // once the window is gone).
  void canvas_set_current(const fix::Position& pos);
  void canvas_set_target(const fix::Position& pos);
  void canvas_set_path(std::vector<node_attr> points);
  void canvas_clear_path();
  void canvas_clear_selection();
  void canvas_model_changed(const std::vector<std::uint32_t>& removed);
  void canvas_set_closeup_cube();
  fix::Position canvas_pick() const;
  void canvas_apply_changes();

  // The commands' commits (priv-submit.hh): a start step on the GUI thread
  // takes the guard (-1) and spawns a fiber that builds the delta and
  // calls submit_commit; the finishing step applies and frees the guard.
  using SubmitRes = tulk::SubmitRes;
  using submit_pair = std::pair<SubmitRes, std::string>;
  template <class T>
  submit_pair submit_commit(fiber_ctx& ctx, delta<T>&& d);
  template <class T>
  bool model_prepare(node_id first, delta<T>&& d);
  template <class Build>
  future<submit_pair> spawn_commit(Build&& build);
  // The one frame of every finishing step; own runs on a result.
  template <class Own>
  void finish_commit(likely<submit_pair>&& r, Own&& own);
  // The raised rule: true when the change is permitted.
  static bool check_node_raised(const edge_model::view& v, int tier, node_id n);
  static bool check_edge_raised(const edge_model::view& v, int tier, std::uint32_t edge);
  static bool check_extend_raised(const edge_model::view& v, int tier, const delta<add_edge_>& path);
  // The message of a commit that failed with one.
  void commit_failed_msg(const submit_pair& r);

  // Automatic selection after End; the caller holds the read lock.
  void autosel_for_proofread(const edge_model::view& v);
  fix::boundary_checker closeup_boundary() const;
  // Moving on from node n after End (with_autosel) or End as.
  void move_on_from(node_id n, const edge_model::view& v, bool with_autosel);

  // Connect: the newest search's path becomes _path and the canvas's
  // putative path; GUI thread, the search on the pool.
  void tracing_connect();
  void connect_done(const fix::ConnectJob& job, likely<delta<add_edge_>>&& r);

  // End, End as, Delete, Examined, Extend, Branch; GUI thread.
  void on_tracing_end();
  void on_tracing_end_as(std::string&& text);
  void on_tracing_delete();
  void on_tracing_examine();
  void on_tracing_extend(bool branch);
  future<submit_pair> start_terminal();
  future<submit_pair> start_end_as(std::string&& text);
  future<submit_pair> start_end_state(std::string&& text, bool with_autosel);
  future<submit_pair> start_delete();
  future<submit_pair> start_examine();
  future<submit_pair> start_extend();
  future<submit_pair> start_branch();
  void finish_terminal(likely<submit_pair>&& r);
  void finish_delete(likely<submit_pair>&& r);
  void finish_examine(likely<submit_pair>&& r);
  void finish_extend(likely<submit_pair>&& r);

  // Annotations at the target; GUI thread.
  void on_neuron_create();
  void on_report_error();
  void on_reopen_error();
  void on_resolve_error_state(std::string_view state);
  future<submit_pair> start_neuron_create(std::string&& name);
  future<submit_pair> start_report_error(std::string&& state);
  future<submit_pair> start_resolve_error(std::string_view state);
  // The target's node for an annotation: nullopt when the command does not
  // apply (no target, raised rule, a stale target), else the node (0: a new
  // node at the target point). The caller holds the read lock.
  std::optional<node_id> annotation_node(const edge_model::view& v) const;
  void finish_annotation(likely<submit_pair>&& r);

  // True once a login was answered with a working tier (0 to 9).
  bool logged_in() const noexcept { return _logged_in.load(std::memory_order_acquire); }

  QPointer<Window> _window;
  std::optional<Args> _args;
  Ui_Window _ui;
  Ui_DisplayDialog _ui_display;
  QDialog* _dlg_display = nullptr;
  QMenu* _popup = nullptr;
  QProgressBar* _progr = nullptr;
  QPointer<PasswordDialog> _dlg_password;
  QPointer<login_dialog> _dlg_login;
  std::optional<tcp::resolver> _resolver;
  tcp::resolver::results_type _addrs;
  tcp::endpoint _addr;
  client_end _conn;
  client_end _conn_pw;
  bool _initialized = false;
  std::string _banner;
  int _tier = 99;
  int _stage = 0;
  int _tier2 = 0;
  std::string _gecos;
  vivev_api _api;

  // Written by the SELECT answer: on the GUI thread (take_selection); the
  // count is atomic as the loading fiber reads it.
  std::atomic<std::uint64_t> _latest_commit{0};
  std::string _secret;
  std::vector<cube_info> _cube_infos;
  std::vector<std::array<double, 4>> _xfunc_states;

  // The model guard: 0 free, -1 while one whole-model job owns the model,
  // n > 0 while n Connect searches read it. Written on the GUI thread only.
  std::atomic<int> _prelock_model{0};
  edge_model _model;
  commit_history _hist;  // the job owning the model
  // The job owning the model: what _model holds applied, which a failed
  // load, Refresh or commit returns _hist to.
  applied_history _applied;
  bool _loaded_once = false;  // the loading fiber's: a later load asks SELECT first
  // GUI thread: loads finished, failed ones too (a Refresh may follow one).
  std::uint32_t _loads_done = 0;
  // The applied state's commit count and whether the history had a tail,
  // written under the updater so a dump reads them with its view.
  std::atomic<std::uint32_t> _applied_commits{0};
  std::atomic<bool> _applied_tail{false};
  std::atomic<bool> _dumping{false};

  fix::Position _cur_pos, _tgt_pos, _seed_pos;
  anchor_id _cur_anchor, _tgt_anchor;
  fix::FixPos _cur_fix, _tgt_fix;
  std::unordered_set<node_id> _skipped;
  delta<add_edge_> _path;
  // -1 from an Extend or Branch start to its finishing step.
  int _path_busy = 0;
  // The latest Connect; each new one cancels it.
  std::shared_ptr<fix::ConnectJob> _connect_st;
  // Commits in flight; the window waits for them when closed.
  std::atomic<int> _commits_running{0};
  bool _quit_when_idle = false;  // the window closed with a commit in flight
  commit_steps* _steps = nullptr;  // a benchmark's record of each commit's steps
  // From a commit's start step to its finishing step, at most a few ms.
  std::optional<gui_keep_awake> _gui_awake;
  QPointer<QDialog> _dlg_end_as;
  QPointer<QDialog> _dlg_error_state;

  seed_generator _seed = seed_generator::from_time(std::time(nullptr));
  std::size_t _closeup_ch = 0;
  // Made on the first entry into stage 3 and kept, with its one wait.
  std::shared_ptr<cube_builder> _cube_builder;
  cube _cube;
  std::array<std::uint32_t, 3> _cube_offset{};
  std::string _cube_url;  // the channel's location the cube came from
  world_box _cube_bbox = NO_BLOCK_BOX;
  world_box _walk_bbox = NO_BLOCK_BOX;  // _cube_bbox for the node walk (walk_world_box)
  std::chrono::steady_clock::time_point _dl_start{};

 private:
  // Runs fn(window) on the GUI thread if the window still exists; inline
  // when already there and may_inline.
  template <class Fn>
  void to_window(Fn&& fn, bool may_inline);
  void after_login(client_end&& conn, vivev_api::login_result&& r);
  client_end new_connection();
  void fill_closeup_channels();

  std::atomic<bool> _logged_in{false};
};

}  // namespace tulk::proofread
