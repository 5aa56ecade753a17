// The proofreader's session steps on large models, with the real window
// against the scripted peer on loopback TLS, each beside its floor measured
// in the same run:
//   - the first load of a repository of about 10^6 nodes (a snapshot plus
//     10^4 commits), from the state's answer to the first seed, against the
//     graph model's own init, staging and apply of the same bytes (aim:
//     ratio <= 1.3);
//   - a Skip step (Skip current node, searching the whole model) against
//     one plain pass over the model's vertex and edge tables (aim <= 1.2);
//   - the GUI thread's share of a next-cube step on about 10^5 nodes (aim
//     < 16 ms);
//   - a one-node Examined commit on both models, from the key to the
//     applied model, against a bare client's COMMIT and GET.COMMITS round
//     trips plus the graph model's own staging and apply of that delta
//     (aim <= 2); its finishing step's GUI-thread share (aim < 16 ms).
// Run it on a display:
//   tests/testutil/own-display -a -- build/bench/bench_proofread_session_bench [NODES [SMALL_NODES]]
#include <stdlib.h>

#include <QAction>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/streambuf.hh"
#include "fix/commit-steps.hh"
#include "fix/commit-submit.hh"
#include "fix/graph/commit-stream-loader.hh"
#include "fix/graph/graph-search.hh"
#include "guilib/application.hh"
#include "proofread/canvas.hh"
#include "proofread/window-priv.hh"
#include "proofread/window.hh"
#include "testutil/commit-step-rows.hh"
#include "testutil/floor-client.hh"
#include "testutil/peer-thread.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/repo-gen.hh"
#include "testutil/scripted-peer.hh"
#include "testutil/temp-dir.hh"
#include "testutil/test-ca.hh"

namespace {

using clock_type = std::chrono::steady_clock;
using tulk::proofread::Window;
using tulk_test::scripted_reply;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// A snapshot of the history's first part and the rest as one commit reply.
struct repository {
  std::string snapshot;
  std::string commits;
  std::uint32_t total = 0;
  std::size_t nodes = 0;
};

repository make_repository(std::size_t nodes, std::size_t tail_commits) {
  tulk_test::repo_generator gen(11, {.ends_on_own_nodes = false});
  std::vector<std::string> records;
  while (gen.num_nodes() < nodes) {
    const auto c = gen.next();
    std::stringbuf h;
    c.info.save(h);
    records.push_back(std::move(h).str() + c.delta);
  }
  repository r;
  r.total = static_cast<std::uint32_t>(records.size());
  r.nodes = gen.num_nodes();
  const std::size_t head = records.size() > tail_commits + 101 ? records.size() - tail_commits : 0;
  std::string first;
  for (std::size_t i = 0; i < records.size(); ++i) (i < head ? first : r.commits) += records[i];
  if (head != 0) {
    tulk::edge_model m;
    tulk::commit_history hist;
    tulk::commit_stream_loader ld(m, tulk_test::file_of(first), hist, head);
    auto st = tulk::commit_stream_loader::status::more;
    while (st == tulk::commit_stream_loader::status::more) st = ld.stage_batch();
    if (st != tulk::commit_stream_loader::status::done) throw std::runtime_error("replay refused: " + ld.refusal());
    tulk::edge_model::updater up(m);
    if (!up.apply()) throw std::runtime_error("apply failed");
    r.snapshot = tulk_test::text_of(up.dump_state(static_cast<std::int64_t>(head)));
  }
  return r;
}

// The repository in a bare model: init of the snapshot, staging of the
// commits, one apply.
void load_bare(tulk::edge_model& m, const repository& r) {
  tulk::commit_history hist;
  {
    tulk::edge_model::loader ld(m);
    const auto sb = tulk::make_streambuf(tulk_test::file_of(r.snapshot));
    hist.body_count(ld.init(*sb));
  }
  tulk::commit_stream_loader ld(m, tulk_test::file_of(r.commits), hist, r.total);
  auto st = tulk::commit_stream_loader::status::more;
  while (st == tulk::commit_stream_loader::status::more) st = ld.stage_batch();
  if (st != tulk::commit_stream_loader::status::done) throw std::runtime_error("floor refused: " + ld.refusal());
  tulk::edge_model::updater up(m);
  if (!up.apply()) throw std::runtime_error("apply failed");
}

// Floor of the first load: the bare model's load.
double load_floor(const repository& r) {
  const auto t0 = clock_type::now();
  tulk::edge_model m;
  load_bare(m, r);
  return since(t0);
}

// Floor of a Skip step: one pass over every vertex and every edge point.
double table_pass(const tulk::edge_model::view& v, std::int64_t& sink) {
  const auto t0 = clock_type::now();
  std::int64_t s = 0;
  for (const auto& [id, vx] : v._vertices) s += vx.attr.ipos[0] + static_cast<std::int64_t>(vx.edges.size());
  for (const auto& [id, e] : v._edges)
    for (const auto& p : e.points) s += p.ipos[1];
  sink += s;
  return since(t0);
}

class bench_peer : public tulk_test::peer_thread {
 public:
  using peer_thread::peer_thread;

  void script(const repository& r) {
    add_first_load("OK 2:1:" + std::to_string(r.total) + "::bench",
                   r.snapshot.empty() ? scripted_reply::header("NO Not found.") : scripted_reply::with_stream("OK", r.snapshot));
    add("GET.COMMITS", scripted_reply::with_stream("OK", r.commits));
  }
  // k accepted COMMITs, numbered from first.
  void accept_commits(std::uint32_t first, int k) {
    for (int i = 0; i < k; ++i) add("COMMIT", scripted_reply::header("OK 1:" + std::to_string(first + i) + ":0"));
  }
};

QPointer<Window> open_window(std::uint16_t port, const std::string& repo) {
  Window::Args a;
  a.user = "bench";
  a.host = "127.0.0.1";
  a.port = port;
  a.repo = repo;
  a.password = "pw";
  a.examine_enabled = true;
  auto* w = new Window();
  w->set_args(std::move(a));
  w->show();
  return w;
}

struct commit_times {
  double total = 0;  // the key to the applied model
  double finishing = 0;  // the finishing step on the GUI thread
  double turn_rtt = 0;  // the floor's round trips in turns with the commits
  std::vector<std::pair<const char*, double>> steps;  // medians, in their order
};

bool seeded(const QPointer<Window>& w) {
  return w && w->priv()._prelock_model.load() == 0 && w->priv()._seed_pos.flags != 0;
}

// Runs the GUI loop until done() (checked every millisecond) or the limit.
void run_until(const std::function<bool()>& done, int limit_s = 600) {
  QTimer tick;
  QElapsedTimer clock;
  clock.start();
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (done() || clock.elapsed() > limit_s * 1000) QCoreApplication::exit(0);
  });
  tick.start(1);
  tulk::Application::exec();
}

void close(QPointer<Window>& w) {
  if (w) w->close();
  run_until([&] { return w.isNull(); }, 30);
}

// The first load, from the state's answer to the end of its finishing
// step (the model applied); the seed step that follows is timed apart.
struct load_times {
  double load = -1, seed = -1;
};
load_times first_load(const tulk_test::TestCA& ca, const repository& r, const std::string& repo) {
  bench_peer peer(ca.server());
  peer.script(r);
  QPointer<Window> w = open_window(peer.port(), repo);
  std::optional<clock_type::time_point> t0;
  load_times t;
  run_until([&] {
    if (!w) return true;
    if (!t0 && w->priv()._initialized) t0 = clock_type::now();
    if (t0 && t.load < 0 && w->priv()._loads_done != 0) t.load = since(*t0);
    if (t0 && w->priv()._seed_pos.flags != 0) {
      t.seed = since(*t0) - t.load;
      return true;
    }
    return false;
  });
  if (t.load < 0 || !w || w->priv()._hist.body_count() != r.total) throw std::runtime_error("the load did not end");
  run_until([&] { return seeded(w); });
  close(w);
  return t;
}

template <class F>
double best_of_three(F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; ++i) best = std::min(best, f());
  return best;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Floor of one Examined commit of one node: a bare client's COMMIT and
// GET.COMMITS round trips to a scripted peer, plus the graph model's own
// staging and apply of that delta in a bare model of the same repository.
// Medians of k, in seconds.
struct commit_floor {
  double rtt = 0, apply = 0;
  double filter = 0;  // the model's filter pass alone, beside the floor
};
commit_floor measure_commit_floor(const tulk_test::TestCA& ca, const repository& r, int k) {
  tulk::edge_model m;
  load_bare(m, r);
  std::vector<tulk::node_id> nodes;
  {
    auto rd = m.lock_read();
    for (const auto& [id, e] : rd._edges) {
      if (nodes.size() == static_cast<std::size_t>(k)) break;
      const auto it = std::find_if(e.points.begin() + 1, e.points.end() - 1,
                                   [](const tulk::node_attr& a) { return !a.examined(); });
      if (it != e.points.end() - 1) nodes.push_back(e.nodes[static_cast<std::size_t>(it - e.points.begin())]);
    }
  }
  if (nodes.empty()) throw std::runtime_error("no unexamined node for the floor");
  commit_floor f;
  {
    tulk_test::peer_thread peer(ca.server());
    peer.add_first_load("OK 2:1:" + std::to_string(r.total) + "::bench", scripted_reply::header("NO Not found."));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      peer.add("COMMIT", scripted_reply::header("OK 1:" + std::to_string(r.total + i) + ":0"));
      peer.add("GET.COMMITS", scripted_reply::with_stream("OK", ""));
    }
    tulk_test::floor_client c(peer.port(), "bench", "pw", "floor");
    tulk::commit_history hist;
    std::vector<double> rtts;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      hist.body_count(r.total + i);
      double t = c.commit(tulk::delta<tulk::proofread_>{{nodes[i]}}, r.total + i, 0);
      t += c.get_commits(hist, r.total + i);
      rtts.push_back(t);
    }
    f.rtt = median(rtts);
  }
  std::vector<double> applies;
  for (const tulk::node_id n : nodes) {
    const auto t0 = clock_type::now();
    if (!tulk::stage_own_commit(m, 2'000'000'000, tulk::delta<tulk::proofread_>{{n}}))
      throw std::runtime_error("floor staging refused");
    tulk::edge_model::updater up(m);
    if (!up.apply()) throw std::runtime_error("floor apply failed");
    applies.push_back(since(t0));
  }
  f.apply = median(applies);
  // Not part of the floor: the pass over the whole model that filters it to
  // the block again after each commit, as the session does.
  std::vector<double> filters;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto t0 = clock_type::now();
    tulk::edge_model::loader ld(m);
    if (!ld.merge() || !ld.filter()) throw std::runtime_error("filter failed");
    filters.push_back(since(t0));
  }
  f.filter = median(filters);
  return f;
}

// The floor's COMMIT and GET.COMMITS round trips once more, one before
// each timed commit on the same GUI thread, so that both meet the machine
// alike: threads asleep after a pause, not warmed by the previous round
// trip as in a row of them.
class turn_floor {
 public:
  turn_floor(const tulk_test::TestCA& ca, std::uint32_t total, int k) : _peer(ca.server()), _total(total) {
    _peer.add_first_load("OK 2:1:" + std::to_string(total) + "::bench", scripted_reply::header("NO Not found."));
    for (int i = 0; i < k; ++i) {
      _peer.add("COMMIT", scripted_reply::header("OK 1:" + std::to_string(total + i) + ":0"));
      _peer.add("GET.COMMITS", scripted_reply::with_stream("OK", ""));
    }
    _client.emplace(_peer.port(), "bench", "pw", "floor");
  }
  // Seconds of one pair of round trips, with n as the examined node.
  double round_trip(tulk::node_id n) {
    const std::uint64_t base = _total + _done++;
    _hist.body_count(base);
    return _client->commit(tulk::delta<tulk::proofread_>{{n}}, base, 0) + _client->get_commits(_hist, base);
  }

 private:
  tulk_test::peer_thread _peer;
  std::uint32_t _total;
  std::uint64_t _done = 0;
  tulk::commit_history _hist;
  std::optional<tulk_test::floor_client> _client;
};

// The commit row: the session's median beside the floor's.
void print_commit_row(std::size_t nodes, const commit_times& c, const commit_floor& f) {
  const double floor = f.rtt + f.apply;
  const double turn_floor = c.turn_rtt + f.apply;
  std::printf("floor COMMIT + GET.COMMITS %.3f ms in a row, %.3f ms in turns with the commits; staging and apply "
              "%.3f ms; the model's filter pass alone %.3f ms\n",
              f.rtt * 1e3, c.turn_rtt * 1e3, f.apply * 1e3, f.filter * 1e3);
  std::printf("one-node commit on %zu nodes: key to applied %8.3f ms  ratio %.2f (aim <= 2), %.2f to the floor in "
              "turns; finishing step on the GUI thread %.3f ms  ratio %.2f to 16 ms\n",
              nodes, c.total * 1e3, c.total / floor, c.total / turn_floor, c.finishing * 1e3, c.finishing * 1e3 / 16);
  std::printf("  its steps (medians, ms):");
  for (const auto& [name, t] : c.steps) std::printf(" %s %.3f;", name, t * 1e3);
  std::printf("\n");
}

}  // namespace

// Commits timed per model, and as many floor round trips: sub-millisecond
// times on a shared machine need that many for a steady median.
constexpr int COMMITS = 21;

// The medians of each step of the commits, from the session's records and
// the peer's arrival times of their COMMITs (the same clock).
std::vector<std::pair<const char*, double>> step_medians(const std::vector<clock_type::time_point>& keys,
                                                         const std::vector<clock_type::time_point>& ends,
                                                         const std::vector<tulk::commit_steps>& recs,
                                                         const std::vector<clock_type::time_point>& arrivals) {
  const std::vector<tulk_test::commit_step_row> rows =
      tulk_test::commit_step_rows("key -> start step done", keys, ends, recs, arrivals, true);
  std::vector<std::pair<const char*, double>> out;
  for (const auto& r : rows) {
    std::vector<double> v;
    for (std::size_t i = 0; i < recs.size(); ++i) v.push_back(r.of(i));
    out.emplace_back(r.name, median(std::move(v)));
  }
  return out;
}

// k one-node Examined commits of the selection, each awaited. They start
// from the running GUI loop, as a key does, so the io thread is up: the
// selection at the first tick after the previous finishing step, one
// round trip of the floor in turns two ticks later, the key three ticks
// after that, with the window at rest (both frames drawn).
static commit_times time_commits(Window::PRIV& p, bench_peer& peer, turn_floor& floor, int k) {
  std::vector<double> totals, finishing, turns;
  tulk::node_id selected = 0;
  std::vector<clock_type::time_point> keys, ends;
  std::vector<tulk::commit_steps> recs;
  tulk::commit_steps steps;
  p._steps = &steps;
  bool in_flight = false, failed = false;
  int ticks_at_rest = 0;
  clock_type::time_point t0;
  const auto select = [&] {
    {
      // An unexamined inner node as the selection.
      auto r = p._model.lock_read();
      for (const auto& [id, e] : r._edges) {
        const auto it = std::find_if(e.points.begin() + 1, e.points.end() - 1,
                                     [](const tulk::node_attr& a) { return !a.examined(); });
        if (it == e.points.end() - 1) continue;
        selected = e.nodes[static_cast<std::size_t>(it - e.points.begin())];
        p._ui.canvas->set_selection({{selected, *it}});
        break;
      }
    }
  };
  const auto start = [&] {
    steps.clear();
    t0 = clock_type::now();
    tulk::future<Window::PRIV::submit_pair> f = p.start_examine();
    if (!f.valid()) {
      failed = true;
      return;
    }
    in_flight = true;
    std::move(f).async_wait(tulk::Application::instance()->get_executor(),
                            [&](tulk::likely<Window::PRIV::submit_pair>&& r) {
                              const auto t1 = clock_type::now();
                              p.finish_examine(std::move(r));
                              const auto t2 = clock_type::now();
                              finishing.push_back(std::chrono::duration<double>(t2 - t1).count());
                              totals.push_back(std::chrono::duration<double>(t2 - t0).count());
                              keys.push_back(t0);
                              ends.push_back(t2);
                              recs.push_back(steps);
                              in_flight = false;
                              ticks_at_rest = 0;
                            });
  };
  run_until([&] {
    if (failed || totals.size() == static_cast<std::size_t>(k)) return true;
    if (in_flight) return false;
    ++ticks_at_rest;
    if (ticks_at_rest == 1) select();
    if (ticks_at_rest == 3) turns.push_back(floor.round_trip(selected));
    if (ticks_at_rest == 6) start();
    return false;
  });
  p._steps = nullptr;
  if (failed) throw std::runtime_error("no commit started");
  return {median(totals), median(finishing), median(turns), step_medians(keys, ends, recs, tulk_test::commit_arrivals(peer, recs.size()))};
}

int main(int argc, char** argv) try {
  const std::size_t nodes = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  const std::size_t small_nodes = argc > 2 ? std::stoul(argv[2]) : 100'000;
  tulk_test::TempDir home("tulk-bench-xdg");
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  // Debug lines cost time; TULK_BENCH_DEBUG keeps them, to see the steps.
  if (!::getenv("TULK_BENCH_DEBUG")) ::unsetenv("TULK_DEBUG");
  tulk_test::TestCA ca;
  ca.trust();
  tulk::Application::use app;

  const repository big = make_repository(nodes, 10'000);
  std::printf("repository: %u commits, %zu nodes; snapshot %zu bytes, commits %zu bytes\n", big.total, big.nodes,
              big.snapshot.size(), big.commits.size());

  // First load.
  const double floor_load = best_of_three([&] { return load_floor(big); });
  double load = std::numeric_limits<double>::infinity(), seed = 0;
  for (int run = 0; run < 3; ++run) {
    const load_times t = first_load(ca, big, "load" + std::to_string(run));
    if (t.load < load) {
      load = t.load;
      seed = t.seed;
    }
  }
  std::printf("floor init+staging+apply %8.3f s\n", floor_load);
  std::printf("first load               %8.3f s  ratio %.2f (aim <= 1.3); then the seed step %.3f s\n", load,
              load / floor_load, seed);

  // Skip steps on the loaded model, searching it whole.
  {
    bench_peer peer(ca.server());
    peer.script(big);
    QPointer<Window> w = open_window(peer.port(), "skip");
    run_until([&] { return !w || seeded(w); });
    if (!w) throw std::runtime_error("no window");
    Window::PRIV& p = w->priv();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The walk searches the whole model.
    p._cube_bbox = p._walk_bbox = {-inf, -inf, -inf, inf, inf, inf};
    std::vector<double> skips, passes, searches;
    std::int64_t sink = 0;
    for (int i = 0; i < 9; ++i) {
      {
        // The graph search alone, from where the step starts.
        auto r = p._model.lock_read();
        const tulk::node_attr at({p._cur_pos.x, p._cur_pos.y, p._cur_pos.z}, p._cur_pos.flags);
        const auto t0 = clock_type::now();
        sink += tulk::find_next_node(r, tulk::fix::node_at(p._cur_pos, r), at, true, p._skipped, p._walk_bbox);
        searches.push_back(since(t0));
      }
      const auto t0 = clock_type::now();
      p.jump_next_node();
      skips.push_back(since(t0));
      auto r = p._model.lock_read();
      passes.push_back(table_pass(r, sink));
    }
    const double skip = median(skips), pass = median(passes);
    std::printf("floor table pass         %8.3f ms (%lld)\n", pass * 1e3, static_cast<long long>(sink % 10));
    std::printf("Skip step                %8.3f ms  ratio %.2f (aim <= 1.2); its graph search alone %.3f ms\n",
                skip * 1e3, skip / pass, median(searches) * 1e3);
    run_until([&] { return p._prelock_model.load() == 0; });
    peer.accept_commits(big.total, COMMITS);
    turn_floor turns(ca, big.total, COMMITS);
    const commit_times c = time_commits(p, peer, turns, COMMITS);
    close(w);
    print_commit_row(big.nodes, c, measure_commit_floor(ca, big, COMMITS));
  }

  // The GUI thread's share of next-cube steps on the smaller model, step
  // by step as the slot chains them: the start, the load's finishing step
  // with the start of the seed step, the move to the seed (drawn on the
  // pool) and the presentation.
  {
    const repository small = make_repository(small_nodes, 1'000);
    bench_peer peer(ca.server());
    peer.script(small);
    QPointer<Window> w = open_window(peer.port(), "nextcube");
    run_until([&] { return !w || seeded(w); });
    if (!w) throw std::runtime_error("no window");
    Window::PRIV& p = w->priv();
    std::vector<double> shares, finishing, moving, presenting;
    for (int i = 0; i < 7; ++i) {
      double gui = 0;
      bool done = false;
      auto t0 = clock_type::now();
      tulk::future<bool> loaded = p.load_latest_commits();
      gui += since(t0);
      std::move(loaded).async_wait(tulk::Application::instance()->get_executor(), [&](tulk::likely<bool>&& r) {
        const auto t1 = clock_type::now();
        const bool ok = p.latest_commits_loaded(std::move(r));
        tulk::future<bool> s = ok ? p.find_seed_pos() : tulk::future<bool>{};
        finishing.push_back(since(t1));
        gui += since(t1);
        if (!s.valid()) {
          done = true;
          return;
        }
        std::move(s).async_wait(tulk::Application::instance()->get_executor(), [&](tulk::likely<bool>&& f) {
          const auto t3 = clock_type::now();
          p.present_cube(std::move(f));
          presenting.push_back(since(t3));
          gui += since(t3);
          done = true;
        });
      });
      run_until([&] { return done; });
      // The move to the seed, posted by the seed fiber: timed on its own
      // on the node it went to, with the model held as then.
      const tulk::node_id seed = [&] {
        auto r = p._model.lock_read();
        return tulk::fix::node_at(p._seed_pos, r);
      }();
      p._prelock_model.store(-1);
      const auto t4 = clock_type::now();
      p.move_to_seed(seed);
      moving.push_back(since(t4));
      p._prelock_model.store(0);
      gui += moving.back();
      shares.push_back(gui);
    }
    std::printf("next cube on %zu nodes: GUI thread %8.3f ms median, %.3f ms most  ratio %.2f to 16 ms\n",
                small.nodes, median(shares) * 1e3, *std::max_element(shares.begin(), shares.end()) * 1e3,
                median(shares) * 1e3 / 16);
    std::printf("  of which: load's finishing step %.3f ms, move to the seed %.3f ms, presentation %.3f ms (medians)\n",
                median(finishing) * 1e3, median(moving) * 1e3, presenting.empty() ? 0.0 : median(presenting) * 1e3);
    peer.accept_commits(p._hist.body_count(), COMMITS);
    turn_floor turns(ca, small.total, COMMITS);
    const commit_times c = time_commits(p, peer, turns, COMMITS);
    close(w);
    print_commit_row(small.nodes, c, measure_commit_floor(ca, small, COMMITS));
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench: %s\n", e.what());
  return 1;
}
