// The one object of a tulk-vivev run: its settings, the event loop with the
// run's fiber, the worker pool, the server session and the local graph
// model of the repository.
//
//   tulk::vivev::Tracer t(std::move(args));
//   int result = -1;
//   t.run().async_wait(t.io().get_executor(), [&](tulk::likely<int>&& r) { if (r.has_value()) result = r.get(); });
//   t.io().run();
//   t.pool().join();                    // then destroy t
//
// Threads: the fiber, every network step and model_apply run on the thread
// that runs io(); decoding, encoding and staging run on the pool, one task
// at a time, while the fiber waits; the terminal questions run on a strand
// of the pool; the cube builder loads on its own thread and reports on
// io(). Errors of a mode are exceptions with their message; run()
// prints them once as "fatal: <msg>" and gives -1.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/connection.hh"
#include "corelib/cube-builder.hh"
#include "corelib/cube.hh"
#include "corelib/fiber.hh"
#include "corelib/future.hh"
#include "corelib/model.hh"
#include "corelib/server-connect.hh"
#include "corelib/vivev-api.hh"
#include "fix/graph/edge-model.hh"
#include "vivev/trace-alg.hh"
#include "vivev/work-cells.hh"

namespace tulk::vivev {

namespace asio = boost::asio;

class Tracer {
 public:
  struct Args {
    std::string user;
    std::string password;  // empty: asked for on the terminal
    std::string host;
    std::uint16_t port = 0;  // 0: not given
    std::string repo;
    std::string evaluator;
    std::string sample;
    bool reset = false;
    bool reset_all = false;
    std::vector<std::string> diffs;
    bool evaluate = false;
    std::uint32_t jobs = 1;
    std::uint32_t maxiter = 0;  // 0: no limit
    double range0 = 0;
    double range1 = std::numeric_limits<double>::infinity();
    bool benchmark = false;
    std::filesystem::path import_file;
    bool import_fin = false;
  };

  enum class SubmitRes : int { refused = 0, ok = 1, retry = 2 };
  using submit_result = std::pair<SubmitRes, std::string>;

  // Logins tried per run, a configured password included.
  static constexpr int MAX_LOGINS = 3;
  // SELECT tiers from this one up may read but not commit.
  static constexpr std::int32_t FIRST_READ_ONLY_TIER = 4;

  explicit Tracer(Args&& args);
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Spawns the run's fiber on io(); its result: 0, or -1 after a fatal
  // error (printed).
  future<int> run();

  asio::io_context& io() noexcept { return _io_ctx; }
  asio::thread_pool& pool() noexcept { return _pool; }
  const Args& args() const noexcept { return _args; }

  // Session (tracer-session.cc, tracer-terminal.cc). Throw on failure.
  void prepare(fiber_ctx& ctx);
  std::string get_passwd(fiber_ctx& ctx);
  bool get_retry(fiber_ctx& ctx);
  void select(fiber_ctx& ctx);
  std::pair<std::uint64_t, std::uint64_t> select_chan();
  void start_cube_builder();

  // Commits (tracer-commits.cc): false when the stream or the model does
  // not fit; the staged changes must then not be applied.
  bool load_commits(fiber_ctx& ctx, client_end conn, std::uint64_t upto);
  bool model_apply();

  // tracer-submit.cc; instances for add_patch_, proofread_, reset_proofread_.
  template <class T>
  submit_result submit_commit(fiber_ctx& ctx, delta<T>&& d);
  // What every caller does next: applies what is staged ("failed to update
  // model 2") and raises "failed to commit: <msg>" for a failure with a
  // message; true when the change went in.
  bool settle_submit(const submit_result& r);
  // load_commits up to _upto and model_apply, with their fatal errors.
  void catch_up(fiber_ctx& ctx);

  // Modes (tracer.cc, benchmark.cc).
  int run_body(fiber_ctx& ctx);
  void run_benchmark(fiber_ctx& ctx);
  // tracer-loop.cc: the tracing loop. setup, when given, sees the
  // algorithm object before the first job (tests give it an evaluator).
  void run_impl(fiber_ctx& ctx, const std::function<void(trace::ConnectAlg&)>& setup = {});
  // tracer-evaluate.cc: -E.
  void run_evaluate(fiber_ctx& ctx);
  // tracer-sample.cc: --sample, the labelled patches of the reconstruction.
  void run_sample(fiber_ctx& ctx);

  // Work selection (tracer-loop.cc) on the high-definition channel.
  using TaskInfo = vivev::TaskInfo;
  using Compare = WorkCells::Compare;
  void vote(const std::array<double, 3>& pos, const std::array<double, 3>& dir, int weight);
  cell_offset to_offset(const std::array<double, 3>& pos) const;
  // The world position of a cell's centre voxel.
  std::array<double, 3> cell_centre(const cell_offset& c) const;
  // tracer-closeup.cc: makes cube_hd() the close-up block at the cell,
  // waiting in the fiber; "failed to load cube" after 11 attempts.
  void get_closeup(const cell_offset& c, const std::array<double, 3>& centre, fiber_ctx& ctx);
  // tracer-import.cc: --import / --import-fin, and --reset / --reset-all.
  void run_import(fiber_ctx& ctx);
  void run_reset(fiber_ctx& ctx);

  // Ends the session: the connection, its heartbeat and the resolver go,
  // so that the event loop can run out of work.
  void drop_session();

  // What the session learned; for the modes and tests.
  client_end& conn() noexcept { return _conn; }
  const std::string& banner() const noexcept { return _banner; }
  const std::string& gecos() const noexcept { return _gecos; }
  std::uint64_t upto() const noexcept { return _upto; }
  const commit_history& history() const noexcept { return _hist; }
  edge_model& model() noexcept { return _model; }
  const std::vector<cube_info>& cubes() const noexcept { return _cubes; }
  const std::shared_ptr<cube_builder>& builder() const noexcept { return _cube_builder; }
  node_id nid0() const noexcept { return _nid0; }
  // The channels in use (1-based, 0 none) and the cubes loaded for them.
  std::uint64_t chan_hd() const noexcept { return _chan_hd; }
  std::uint64_t chan_ds() const noexcept { return _chan_ds; }
  const cube& cube_hd() const noexcept { return _cube_hd; }
  const cell_offset& cube_hd_offset() const noexcept { return _cube_hd_offset; }
  const cube& cube_ds() const noexcept { return _cube_ds; }
  const WorkCells& cells() const noexcept { return _cells; }

 private:
  class TraceRun;

  // Whether the chosen mode commits (all but the sample collection).
  bool mode_commits() const noexcept;
  void ask_password(fiber_ctx& ctx);
  void login(fiber_ctx& ctx);
  void read_catalog(fiber_ctx& ctx);
  // The builder's report (progress per mille, 1001 when nothing is left to
  // load); waits for the next one. Reports of a replaced builder are dropped.
  void cube_finished(std::uint64_t gen, const std::error_code& ec, int progress);
  void wait_cube_report();
  // Every channel's inverse transform and voxel sizes; "no inverse".
  void invert_transforms();
  // The first tiled channel (1-based), transforms inverted on the way.
  std::uint64_t first_pattern_chan();
  const cube_info& hd_info() const { return _cubes.at(_chan_hd - 1); }
  // Waits on _timer; a cancel (the builder's completion report) ends it early.
  void sleep_on_timer(fiber_ctx& ctx, std::chrono::seconds d);
  // Stages the GET.COMMITS reply up to upto in one pool job; false
  // at the first record that is refused, out of order or undecodable.
  bool stage_commits(fiber_ctx& ctx, mem_file&& reply, std::uint64_t upto);
  // f() on the pool, awaited by the fiber; its exception is raised here.
  template <class F>
  auto on_pool(fiber_ctx& ctx, F&& f) -> decltype(f());
  template <class T>
  T wait(fiber_ctx& ctx, future<T>&& fut) {
    return fiber(_io_ctx.get_executor(), std::move(fut)).async_wait(yield(ctx));
  }

  asio::io_context _io_ctx{1};
  asio::thread_pool _pool;
  asio::ssl::context _ssl_ctx;
  asio::strand<asio::thread_pool::executor_type> _strand;
  asio::steady_timer _timer;
  // Handed to every tracing job as its context; never read here.
  struct loop_context {
  } _loop_ctx;
  // Declared after the loop, the pool and the timer: destroyed first, so
  // its load thread stops while they still exist.
  std::shared_ptr<cube_builder> _cube_builder;
  std::uint64_t _builder_gen = 0;  // tells a replaced builder's reports apart
  Args _args;
  server_connector _server{_io_ctx};
  client_end _conn;
  std::string _banner;
  std::string _gecos;
  std::uint64_t _upto = 0;
  std::vector<cube_info> _cubes;
  edge_model _model;
  commit_history _hist;
  vivev_api _api;
  std::uint64_t _chan_ds = 0;
  cube _cube_ds;
  std::uint64_t _chan_hd = 0;
  cube _cube_hd;
  cell_offset _cube_hd_offset{};
  WorkCells _cells;
  node_id _nid0 = 0;
  int _logins = 0;  // logins sent in this run
};

}  // namespace tulk::vivev

#include <boost/asio/post.hpp>

#include <exception>

namespace tulk::vivev {

template <class F>
auto Tracer::on_pool(fiber_ctx& ctx, F&& f) -> decltype(f()) {
  using R = decltype(f());
  promise<R> p;
  future<R> done = p.get_future();
  // f lives in the waiting fiber's frame until the future is ready.
  asio::post(_pool, [&f, p = std::move(p)]() mutable {
    try {
      std::move(p).set(f());
    } catch (...) {
      std::move(p).set_error(std::current_exception());
    }
  });
  return wait(ctx, std::move(done));
}

}  // namespace tulk::vivev
