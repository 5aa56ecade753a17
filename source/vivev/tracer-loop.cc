// The tracing loop: loose ends vote for close-up cells, the best cell
// that conflicts with no running job is traced on the pool, and each
// job's patch is committed with its "traced=" mark, oldest job first.
#include <boost/asio/post.hpp>

#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "corelib/print.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {
namespace {

// The vertex nearest to a point; 0 when the model has none.
node_id nearest_vertex(const edge_model::view& v, const std::array<double, 3>& p) {
  node_id best = 0;
  double best_d = 0;
  for (const auto& [id, vx] : v._vertices) {
    const double d = vx.attr.dist_to(p);
    if (best == 0 || d < best_d) {
      best = id;
      best_d = d;
    }
  }
  return best;
}

}  // namespace

cell_offset Tracer::to_offset(const std::array<double, 3>& pos) const { return vivev::to_offset(hd_info(), pos); }

std::array<double, 3> Tracer::cell_centre(const cell_offset& c) const { return vivev::cell_centre(hd_info(), c); }

void Tracer::vote(const std::array<double, 3>& pos, const std::array<double, 3>& dir, int weight) {
  _cells.vote(hd_info(), pos, dir, weight);
}

// One run of the loop; its steps share the local state below.
class Tracer::TraceRun {
 public:
  TraceRun(Tracer& t, fiber_ctx& ctx, std::shared_ptr<trace::ConnectAlg> alg)
      : _t(t), _ctx(ctx), _alg(std::move(alg)) {}

  void run();
  // Waits for every job still running, whatever it gives.
  void drain();

 private:
  struct running_job {
    std::uint64_t idx;
    future<int> done;
    // Shared with the pool task, so that it outlives an unwound fiber.
    std::shared_ptr<trace::ConnectAlg::Job> job;
  };

  // One pass; false when the loop ends.
  bool pass();
  void cast_votes();
  // Somas and new traced marks, from the model.
  void scan_model();
  // Whether the chosen cell is to be passed over (state 2).
  bool passed_over(const TaskInfo& r, const std::array<double, 3>& centre) const;
  void start_job(std::uint64_t idx);
  // Commits the oldest job's result; false when the loop ends.
  bool finish_oldest();
  // Gives an empty patch the node entry the server requires.
  void anchor_mark(delta<add_patch_>& patch, const cell_offset& at);
  // After a job with jobs 0, or with nothing left to choose.
  bool ask_retry();

  Tracer& _t;
  fiber_ctx& _ctx;
  std::shared_ptr<trace::ConnectAlg> _alg;
  std::deque<running_job> _running;
  std::uint32_t _started = 0;
  bool _reload = true;
  std::size_t _log_pos = 0;
  cell_set _traced;
  std::vector<node_attr> _somas;
};

void Tracer::run_impl(fiber_ctx& ctx, const std::function<void(trace::ConnectAlg&)>& setup) {
  prepare(ctx);
  std::tie(_chan_hd, _chan_ds) = select_chan();
  std::cerr << str_glue("Server: ", _banner, "\nUser: ", _gecos, "\nCommits: ", _upto,
                        "\nDown-sampled data: ", _cubes.at(_chan_ds - 1).location, "\nData: ", hd_info().location, '\n')
                   .str()
            << std::flush;
  start_cube_builder();
  auto alg = std::make_shared<trace::ConnectAlg>(std::string(), hd_info().xform, _model);
  alg->evaluator(_args.evaluator);
  if (setup) setup(*alg);
  TraceRun loop(*this, ctx, std::move(alg));
  std::exception_ptr failed;
  try {
    loop.run();
  } catch (const fiber_PRIV::unwind&) {
    throw;
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // The jobs still running use their algorithm object: let them end.
    loop.drain();
    std::rethrow_exception(failed);
  }
  _conn.reset();
}

void Tracer::TraceRun::run() {
  while (pass()) {
  }
}

void Tracer::TraceRun::drain() {
  while (!_running.empty()) {
    try {
      _t.wait(_ctx, std::move(_running.front().done));
    } catch (const fiber_PRIV::unwind&) {
      throw;
    } catch (...) {
    }
    _running.pop_front();
  }
}

bool Tracer::TraceRun::pass() {
  const Args& a = _t._args;
  if (a.maxiter != 0 && _started >= a.maxiter) return !_running.empty() && finish_oldest();
  if (_reload) {
    _t.catch_up(_ctx);
    _reload = false;
  }
  cast_votes();
  std::vector<cell_offset> busy;
  for (const running_job& j : _running) busy.push_back(_t._cells[j.idx].offset);
  const std::optional<std::uint64_t> chosen = _t._cells.choose(busy, _t.hd_info().cube_sizes);
  if (!chosen) {
    if (!_running.empty()) return finish_oldest();
    return ask_retry();
  }
  TaskInfo& r = _t._cells[*chosen];
  r.state = TaskInfo::chosen;
  _t._cells.forget_queued();
  scan_model();
  print("cur cube: [", r.offset[0], ':', r.offset[1], ':', r.offset[2], "] [", r.score, '/', r.carry, "] [",
        r.stale ? 1 : 0, ',', r.state, ']');
  const std::array<double, 3> centre = _t.cell_centre(r.offset);
  if (passed_over(r, centre)) {
    r.state = TaskInfo::passed;
    return true;
  }
  _t.get_closeup(r.offset, centre, _ctx);
  start_job(*chosen);
  if (a.jobs != 0 && _running.size() < a.jobs) return true;
  return finish_oldest();
}

void Tracer::TraceRun::cast_votes() {
  std::vector<loose_end> ends;
  {
    const auto rd = _t._model.lock_read();
    ends = loose_ends(rd);
  }
  for (const loose_end& e : ends) _t.vote(e.pos, e.dir, e.weight);
}

void Tracer::TraceRun::scan_model() {
  const auto rd = _t._model.lock_read();
  _somas = somas(rd);
  for (; _log_pos < rd._logs.size(); ++_log_pos) {
    const std::string& line = rd._logs[_log_pos];
    if (const auto c = parse_traced(line)) {
      print("traced cube: ", line);
      _traced.insert(*c);
    }
  }
}

bool Tracer::TraceRun::passed_over(const TaskInfo& r, const std::array<double, 3>& centre) const {
  if (!_somas.empty()) {
    bool near = false, in_range = false;
    for (const node_attr& s : _somas) {
      const double d = s.dist_to(centre);
      near = near || d < _t._args.range0;
      in_range = in_range || d < _t._args.range1;
    }
    if (!in_range) {
      print(1, "skip it, out of range");
      return true;
    }
    if (near) {
      print(1, "skip it, near soma");
      return true;
    }
  }
  if (_traced.contains(r.offset)) {
    print(1, "skip it, previously traced");
    return true;
  }
  return false;
}

void Tracer::TraceRun::start_job(std::uint64_t idx) {
  auto job = std::make_shared<trace::ConnectAlg::Job>();
  job->cube = _t._cube_hd;
  job->offset = _t._cube_hd_offset;
  job->context = &_t._loop_ctx;
  promise<int> p;
  future<int> done = p.get_future();
  asio::post(_t._pool, [alg = _alg, job, p = std::move(p)]() mutable {
    try {
      (*job)(*alg);
      std::move(p).set(0);
    } catch (...) {
      std::move(p).set_error(std::current_exception());
    }
  });
  _running.push_back({idx, std::move(done), std::move(job)});
  ++_started;
}

bool Tracer::TraceRun::finish_oldest() {
  running_job j = std::move(_running.front());
  _running.pop_front();
  _t.wait(_ctx, std::move(j.done));
  delta<add_patch_> patch = std::move(j.job->delta);
  std::vector<node_id> proofread = std::move(j.job->proofread);
  TaskInfo& r = _t._cells[j.idx];
  TULK_INVARIANT(r.offset == j.job->offset);
  const cell_offset at = r.offset;
  patch.props.emplace_back(0xFFFFFFFF, str_glue("traced=", at[0], ':', at[1], ':', at[2]).str());
  const bool empty = patch.nodes.empty();
  if (empty) anchor_mark(patch, at);
  _t.settle_submit(_t.submit_commit(_ctx, std::move(patch)));
  if (!proofread.empty()) {
    delta<proofread_> marks;
    marks.nodes = std::move(proofread);
    _t.settle_submit(_t.submit_commit(_ctx, std::move(marks)));
  }
  // The record may have moved while the fiber waited: look it up again.
  _t._cells[j.idx].state = empty ? TaskInfo::traced_empty : TaskInfo::traced;
  const Args& a = _t._args;
  if (a.jobs != 0) {
    _t.select(_ctx);
    _reload = true;
    return true;
  }
  if (a.maxiter != 0 && _started >= a.maxiter) return false;
  return ask_retry();
}

void Tracer::TraceRun::anchor_mark(delta<add_patch_>& patch, const cell_offset& at) {
  // The server takes no patch without a node entry: an empty cell's mark
  // rides on a link entry to an existing node, which changes nothing else.
  node_id anchor;
  {
    const auto rd = _t._model.lock_read();
    anchor = nearest_vertex(rd, _t.cell_centre(at));
  }
  if (anchor == 0) return;
  patch.nodes.emplace_back(node_attr{}, 0);
  patch.links.emplace_back(1, link_id{anchor, 0});
}

bool Tracer::TraceRun::ask_retry() {
  if (!_t.get_retry(_ctx)) return false;
  _t.select(_ctx);
  _reload = true;
  return true;
}

}  // namespace tulk::vivev
