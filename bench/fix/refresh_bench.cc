// The editor session's Refresh and detailed statistics on a model of about
// 10^6 nodes, headless over the recording adapter against the scripted
// peer on loopback TLS:
//   - Refresh catching up 10^4 small commits (SELECT, GET.COMMITS, staging,
//     the step-wise and final applications), timed from view_refresh to
//     its finishing step, beside two floors in the same run: load_commits
//     of the same reply alone, from a plain protocol client into a model
//     holding the same snapshot, its steps applied in place (aim: ratio
//     <= 1.2); and the commit stream loader's staging of the reply and
//     its application without the network;
//   - the detailed statistics, computed on the pool: the longest gap
//     between ticks of a 1 ms timer on the GUI thread while they run (aim:
//     no stall over 16 ms), beside the report's computation alone.
// Each figure is the best of three sessions.
//
//   bench_graph_refresh_bench [NODES] [COMMITS]
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "corelib/streambuf.hh"
#include "fix/graph/commit-stream-loader.hh"
#include "fix/graph/graph-search.hh"
#include "fix/model-sync.hh"
#include "fix/session-impl.hh"
#include "recording-adapter.hh"
#include "testutil/peer-thread.hh"
#include "testutil/bare-model.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/repo-gen.hh"
#include "testutil/scripted-peer.hh"
#include "testutil/temp-dir.hh"
#include "testutil/test-ca.hh"
#include "vovoro/server-fixture.hh"

namespace {

using clock_type = std::chrono::steady_clock;
using fix_testing::null_gl;
using fix_testing::recording_adapter;
using fix_testing::recording_window;
using fix_testing::session_loops;
using session_type = tulk::fix::SessionImpl<recording_adapter, null_gl>;
using tulk_test::scripted_reply;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

struct repository {
  std::string snapshot;  // the first `base` commits
  std::uint64_t base = 0;
  std::string tail;  // the next `more` commits, as GET.COMMITS brings them
  std::uint64_t more = 0;
  std::size_t nodes = 0;
};

void append(std::stringbuf& sb, const tulk_test::generated_commit& c) {
  c.info.save(sb);
  sb.sputn(c.delta.data(), static_cast<std::streamsize>(c.delta.size()));
}

void stage_all(tulk::commit_stream_loader& ld) {
  auto st = tulk::commit_stream_loader::status::more;
  while (st == tulk::commit_stream_loader::status::more) st = ld.stage_batch();
  if (st != tulk::commit_stream_loader::status::done) throw std::runtime_error("replay refused: " + ld.refusal());
}

repository make_repository(std::size_t nodes, std::uint64_t more) {
  tulk_test::repo_generator gen(5, {.ends_on_own_nodes = false});
  repository r;
  std::stringbuf head;
  while (gen.num_nodes() < nodes) {
    append(head, gen.next());
    ++r.base;
  }
  std::stringbuf tail;
  for (std::uint64_t i = 0; i < more; ++i) append(tail, gen.next());
  r.more = more;
  r.tail = std::move(tail).str();
  r.nodes = gen.num_nodes();
  tulk::edge_model m;
  tulk::commit_history hist;
  tulk::commit_stream_loader ld(m, tulk_test::file_of(std::move(head).str()), hist, r.base);
  stage_all(ld);
  {
    tulk::edge_model::updater up(m);
    if (!up.apply()) throw std::runtime_error("apply failed");
  }
  r.snapshot = tulk_test::text_of(m.lock_read().dump_state(r.base));
  return r;
}

// Floor: the tail staged and applied on a model holding the snapshot.
double load_alone(const repository& r) {
  tulk::edge_model m;
  tulk_test::load_bare_model(m, r.snapshot);
  tulk::commit_history hist;
  hist.body_count(r.base);
  const auto t0 = clock_type::now();
  tulk::commit_stream_loader ld(m, tulk_test::file_of(r.tail), hist, r.base + r.more);
  stage_all(ld);
  tulk::edge_model::updater up(m);
  if (!up.apply()) throw std::runtime_error("apply failed");
  return since(t0);
}

double details_alone(const repository& r) {
  tulk::edge_model m;
  tulk_test::load_bare_model(m, r.snapshot);
  const auto t0 = clock_type::now();
  const std::string text = tulk::get_graph_details(m.lock_read());
  if (text.empty()) throw std::runtime_error("no report");
  return since(t0);
}

class bench_peer : public tulk_test::peer_thread {
 public:
  using peer_thread::peer_thread;

  // A plain client's login and one GET.COMMITS of the tail.
  void script_tail(const repository& r) {
    add("LOGIN", scripted_reply::header("OK 2:Bench"));
    add("GET.COMMITS", scripted_reply::with_stream("OK", r.tail));
  }
  // The first load from the snapshot, then one Refresh's replies.
  void script(const repository& r) {
    add_first_load("OK 2:1:" + std::to_string(r.base) + "::bench", scripted_reply::with_stream("OK", r.snapshot));
    add("SELECT", scripted_reply::header("OK 2:1:" + std::to_string(r.base + r.more) + "::bench"));
    add("GET.COMMITS", scripted_reply::with_stream("OK", r.tail));
  }
};

// Floor: load_commits of the tail from a logged-in client into a model
// holding the snapshot; each step applies on the pool while the fiber
// waits.
double load_commits_alone(const tulk_test::TestCA& ca, boost::asio::thread_pool& pool, const repository& r) {
  bench_peer peer(ca.server());
  peer.script_tail(r);
  server_testing::client c(peer.port());
  c.login("bench", "pw");
  tulk::edge_model m;
  tulk_test::load_bare_model(m, r.snapshot);
  tulk::commit_history hist;
  hist.body_count(r.base);
  const auto t0 = clock_type::now();
  const auto apply = [&m] {
    tulk::edge_model::updater up(m);
    return up.apply();
  };
  // The applications run off the fiber's small stack, as the session's
  // run on its GUI thread.
  const bool ok = c.get(tulk::spawn(c.io.get_executor(), [&](tulk::fiber_ctx& ctx) {
                    const auto home = c.io.get_executor();
                    return tulk::load_commits(ctx, home, pool.get_executor(), m, hist, c.api, c.end, r.base + r.more,
                                              [&] { return tulk::on_pool<bool>(ctx, home, pool.get_executor(), apply); });
                  })) &&
                  apply();
  const double t = since(t0);
  if (!ok || hist.body_count() != r.base + r.more) throw std::runtime_error("load_commits alone failed");
  return t;
}

std::string calls_of(const recording_window& w) {
  std::string all;
  for (const auto& c : w.calls) all += c + "\n";
  return all;
}

// A 1 ms timer on the GUI loop recording the longest gap between its ticks.
// Its state is shared with the pending tick, which may still run after
// stop() and the meter are gone.
class stall_meter {
 public:
  explicit stall_meter(boost::asio::io_context& gui) : _s(std::make_shared<state>(gui)) {}
  void start() {
    _s->last = clock_type::now();
    _s->worst = 0;
    _s->on = true;
    arm(_s);
  }
  double stop() {
    _s->on = false;
    _s->timer.cancel();
    return _s->worst;
  }

 private:
  struct state {
    explicit state(boost::asio::io_context& gui) : timer(gui) {}
    boost::asio::steady_timer timer;
    clock_type::time_point last;
    double worst = 0;
    bool on = false;
  };
  static void arm(const std::shared_ptr<state>& s) {
    s->timer.expires_after(std::chrono::milliseconds(1));
    s->timer.async_wait([s](const boost::system::error_code& ec) {
      if (ec || !s->on) return;
      const auto now = clock_type::now();
      s->worst = std::max(s->worst, std::chrono::duration<double>(now - s->last).count());
      s->last = now;
      arm(s);
    });
  }

  std::shared_ptr<state> _s;
};

struct session_figures {
  double refresh = 0;
  double details = 0;
  double stall = 0;
};

session_figures one_session(session_loops& loops, const tulk_test::TestCA& ca, const repository& r) {
  bench_peer peer(ca.server());
  peer.script(r);
  auto s = std::make_shared<session_type>(loops);
  s->_args = tulk::fix::Session::Args{"bench", "pw", "127.0.0.1", peer.port(), "bench", {}};
  recording_window w;
  boost::asio::post(loops.gui, [&] {
    s->constructed(&w);
    s->login();
  });
  const auto ready = [&] {
    return (s->stage() == tulk::fix::SessionStage::Ready && s->prelock_model() == 0) || w.has("critical_error") ||
           w.has("ui_critical_error") || w.has("ui_ask");
  };
  if (!loops.run_until(ready, std::chrono::seconds(600)) || s->history().body_count() != r.base)
    throw std::runtime_error("the session did not load:\n" + calls_of(w));

  session_figures f;
  auto t0 = clock_type::now();
  boost::asio::post(loops.gui, [&] { s->view_refresh(); });
  loops.run_until([&] { return false; }, std::chrono::milliseconds(1));  // the refresh is under way
  if (!loops.run_until(ready, std::chrono::seconds(600)) || s->history().body_count() != r.base + r.more ||
      w.has("critical_error"))
    throw std::runtime_error("the refresh failed:\n" + calls_of(w));
  f.refresh = since(t0);

  stall_meter meter(loops.gui);
  t0 = clock_type::now();
  boost::asio::post(loops.gui, [&] {
    meter.start();
    s->update_details();
  });
  if (!loops.run_until([&] { return w.has("ui_set_detailed_statistics"); }, std::chrono::seconds(600)))
    throw std::runtime_error("no detailed statistics");
  f.details = since(t0);
  f.stall = meter.stop();
  loops.run_until([&] { return s->prelock_model() == 0; });

  std::weak_ptr<session_type> weak = s;
  s.reset();
  loops.run_until([&] { return weak.expired(); }, std::chrono::seconds(30));
  return f;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::size_t nodes = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  const std::uint64_t more = argc > 2 ? std::stoull(argv[2]) : 10'000;
  tulk_test::TempDir home("tulk-bench-xdg");
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  tulk_test::TestCA ca;
  ca.trust();

  const repository r = make_repository(nodes, more);
  std::printf("model: %llu commits, snapshot %zu bytes; refresh: %llu commits, %zu bytes; %zu nodes in all\n",
              static_cast<unsigned long long>(r.base), r.snapshot.size(), static_cast<unsigned long long>(r.more),
              r.tail.size(), r.nodes);
  double floor_load = 1e300, floor_stream = 1e300, floor_details = 1e300;
  session_loops loops;
  for (int i = 0; i < 3; ++i) {
    floor_load = std::min(floor_load, load_commits_alone(ca, loops.pool, r));
    floor_stream = std::min(floor_stream, load_alone(r));
    floor_details = std::min(floor_details, details_alone(r));
  }
  session_figures best{1e300, 1e300, 0};
  for (int i = 0; i < 3; ++i) {
    const session_figures f = one_session(loops, ca, r);
    best.refresh = std::min(best.refresh, f.refresh);
    best.details = std::min(best.details, f.details);
    best.stall = std::max(best.stall, f.stall);
  }
  std::printf("floor stream loader %8.3f s (staging and applying, no network)\n", floor_stream);
  std::printf("floor load_commits  %8.3f s\n", floor_load);
  std::printf("session refresh     %8.3f s  ratio %.2f (aim <= 1.2), %.2f to the stream loader\n", best.refresh,
              best.refresh / floor_load, best.refresh / floor_stream);
  std::printf("floor details alone %8.3f s\n", floor_details);
  std::printf("session details     %8.3f s  ratio %.2f; longest GUI stall %.1f ms (aim <= 16)\n", best.details,
              best.details / floor_details, best.stall * 1000);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}
