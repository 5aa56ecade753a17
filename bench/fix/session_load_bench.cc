// The editor session's first load of a repository of about 10^6 nodes,
// headless over the recording adapter against the scripted peer on
// loopback TLS, by its three paths:
//   - commits: GET.MODEL finds none, GET.COMMITS brings the whole history;
//   - snapshot: GET.MODEL brings it (large, so it is also cached);
//   - cache: the snapshot file of the previous run, no download;
// (large replies apply in 5 % steps; a third floor replays with the same
// steps, to tell their cost from the session's own)
// beside the floors in the same run: init + apply of the same snapshot
// bytes in a bare model, and the commit stream loader's replay of the same
// reply + apply. Each path is timed from login to the end of the first
// load, best of three, and printed with its ratio to its floor (aims:
// snapshot and cache <= 1.3 x init + apply, commits <= 1.5 x replay).
//
//   bench_graph_session_load_bench [NODES [--steps-only]]
//
// --steps-only runs the step-wise replay once and stops: the run to profile.
// It prints the digest of the model it built (model-digest.hh), to compare
// the snapshot bytes, edge ids and records of two builds.
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "corelib/streambuf.hh"
#include "fix/graph/commit-stream-loader.hh"
#include "fix/model-sync.hh"
#include "fix/session-impl.hh"
#include "fix/snapshot-cache.hh"
#include "model-digest.hh"
#include "recording-adapter.hh"
#include "testutil/peer-thread.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/repo-gen.hh"
#include "testutil/scripted-peer.hh"
#include "testutil/temp-dir.hh"
#include "testutil/test-ca.hh"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using fix_testing::null_gl;
using fix_testing::recording_adapter;
using fix_testing::recording_window;
using fix_testing::session_loops;
using session_type = tulk::fix::SessionImpl<recording_adapter, null_gl>;
using tulk_test::scripted_reply;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

struct history {
  std::string stream;
  std::uint64_t commits = 0;
  std::size_t nodes = 0;
};

history make_history(std::size_t nodes) {
  tulk_test::repo_generator gen(5, {.ends_on_own_nodes = false});
  history h;
  std::stringbuf sb;
  while (gen.num_nodes() < nodes) {
    const auto c = gen.next();
    c.info.save(sb);
    sb.sputn(c.delta.data(), static_cast<std::streamsize>(c.delta.size()));
    ++h.commits;
  }
  h.stream = std::move(sb).str();
  h.nodes = gen.num_nodes();
  return h;
}

// Floor: the snapshot bytes staged with init and applied, in a bare model.
double init_apply(const std::string& snapshot) {
  const auto t0 = clock_type::now();
  tulk::edge_model m;
  {
    tulk::edge_model::loader ld(m);
    const auto sb = tulk::make_streambuf(tulk_test::file_of(snapshot));
    if (ld.init(*sb) == 0) throw std::runtime_error("snapshot refused");
  }
  tulk::edge_model::updater up(m);
  if (!up.apply()) throw std::runtime_error("apply failed");
  return since(t0);
}

// Floor: the reply staged by the stream loader and applied.
double replay(const history& h, std::string* snapshot) {
  const auto t0 = clock_type::now();
  tulk::edge_model m;
  tulk::commit_history hist;
  tulk::commit_stream_loader ld(m, tulk_test::file_of(h.stream), hist, h.commits);
  auto st = tulk::commit_stream_loader::status::more;
  while (st == tulk::commit_stream_loader::status::more) st = ld.stage_batch();
  if (st != tulk::commit_stream_loader::status::done) throw std::runtime_error("replay refused: " + ld.refusal());
  {
    tulk::edge_model::updater up(m);
    if (!up.apply()) throw std::runtime_error("apply failed");
  }
  const double t = since(t0);
  if (snapshot) *snapshot = tulk_test::text_of(m.lock_read().dump_state(h.commits));
  return t;
}

// The same, applying at every 5 % of the reply as a session does with a
// large one: the floor of the step-wise applications themselves. With
// digest, the model's digest after the last step.
double replay_in_steps(const history& h, std::uint64_t* digest = nullptr) {
  const auto t0 = clock_type::now();
  tulk::edge_model m;
  tulk::commit_history hist;
  tulk::commit_stream_loader ld(m, tulk_test::file_of(h.stream), hist, h.commits);
  tulk::progress_marks marks(h.stream.size());
  auto st = tulk::commit_stream_loader::status::more;
  while (st == tulk::commit_stream_loader::status::more) {
    st = ld.stage_batch();
    if (st != tulk::commit_stream_loader::status::refused && marks.due(ld.percent())) {
      tulk::edge_model::updater up(m);
      if (!up.apply()) throw std::runtime_error("apply failed");
    }
  }
  if (st != tulk::commit_stream_loader::status::done) throw std::runtime_error("replay refused: " + ld.refusal());
  {
    tulk::edge_model::updater up(m);
    if (!up.apply()) throw std::runtime_error("apply failed");
  }
  const double t = since(t0);
  if (digest) *digest = graph_testing::model_digest(m, static_cast<std::int64_t>(h.commits));
  return t;
}

class bench_peer : public tulk_test::peer_thread {
 public:
  using peer_thread::peer_thread;

  // The replies of one path.
  void script(std::uint64_t n, scripted_reply model, const std::string& commits) {
    add_first_load("OK 2:1:" + std::to_string(n) + "::bench", std::move(model));
    add("GET.COMMITS", scripted_reply::with_stream("OK", commits));
  }
};

// One session from login to the end of its first load; its seconds.
double session_load(session_loops& loops, std::uint16_t port, std::uint64_t commits) {
  auto s = std::make_shared<session_type>(loops);
  s->_args = tulk::fix::Session::Args{"bench", "pw", "127.0.0.1", port, "bench", {}};
  recording_window w;
  const auto t0 = clock_type::now();
  boost::asio::post(loops.gui, [&] {
    s->constructed(&w);
    s->login();
  });
  const bool ok = loops.run_until(
      [&] {
        return (s->stage() == tulk::fix::SessionStage::Ready && s->prelock_model() == 0) || w.has("critical_error") ||
               w.has("ui_critical_error") || w.has("ui_ask");
      },
      std::chrono::seconds(600));
  const double t = since(t0);
  if (!ok || s->stage() != tulk::fix::SessionStage::Ready || s->history().body_count() != commits) {
    std::string calls;
    for (const auto& c : w.calls) calls += c + "\n";
    throw std::runtime_error("the session did not load:\n" + calls);
  }
  std::weak_ptr<session_type> weak = s;
  s.reset();
  loops.run_until([&] { return weak.expired(); }, std::chrono::seconds(30));
  return t;
}

template <class F>
double best_of_three(F&& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::size_t nodes = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  tulk_test::TempDir home("tulk-bench-xdg");
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  tulk_test::TestCA ca;
  ca.trust();

  const history h = make_history(nodes);
  if (argc > 2 && std::string(argv[2]) == "--steps-only") {
    std::uint64_t digest = 0;
    std::printf("replay in steps %.3f s\n", replay_in_steps(h, &digest));
    std::printf("model digest 0x%016llx\n", static_cast<unsigned long long>(digest));
    return 0;
  }
  std::string snapshot;
  replay(h, &snapshot);
  std::printf("history: %llu commits, %zu nodes, %zu bytes; snapshot %zu bytes\n",
              static_cast<unsigned long long>(h.commits), h.nodes, h.stream.size(), snapshot.size());
  if (h.commits < 101) throw std::runtime_error("too few commits for a snapshot");

  const double floor_init = best_of_three([&] { return init_apply(snapshot); });
  const double floor_replay = best_of_three([&] { return replay(h, nullptr); });
  const double floor_steps = best_of_three([&] { return replay_in_steps(h); });

  session_loops loops;

  double by_commits = 1e300, by_snapshot = 1e300, by_cache = 1e300;
  for (int i = 0; i < 3; ++i) {
    {
      bench_peer peer(ca.server());
      peer.script(h.commits, scripted_reply::header("NO Not found."), h.stream);
      by_commits = std::min(by_commits, session_load(loops, peer.port(), h.commits));
    }
    {
      bench_peer peer(ca.server());
      peer.script(h.commits, scripted_reply::with_stream("OK", snapshot), "");
      const auto port = peer.port();
      const fs::path file = tulk::snapshot_cache_path("127.0.0.1", port, "bench");
      fs::remove(file);
      by_snapshot = std::min(by_snapshot, session_load(loops, port, h.commits));
      // A snapshot of at most 16 MiB is not cached by the load: put it there.
      if (!fs::exists(file) && !tulk::save_cache_file(file, std::span<const char>(snapshot)))
        throw std::runtime_error("cannot write the cache file");
      by_cache = std::min(by_cache, session_load(loops, port, h.commits));
      fs::remove(file);
    }
  }
  std::printf("floor init+apply   %8.3f s\n", floor_init);
  std::printf("floor replay+apply %8.3f s\n", floor_replay);
  std::printf("session snapshot   %8.3f s  ratio %.2f (aim <= 1.3)\n", by_snapshot, by_snapshot / floor_init);
  std::printf("session cache      %8.3f s  ratio %.2f (aim <= 1.3)\n", by_cache, by_cache / floor_init);
  std::printf("floor replay in steps %5.3f s (%zu applications)\n", floor_steps,
              static_cast<std::size_t>(100 / tulk::progress_marks(h.stream.size()).step()));
  std::printf("session commits    %8.3f s  ratio %.2f (aim <= 1.5), %.2f to the step-wise floor\n", by_commits,
              by_commits / floor_replay, by_commits / floor_steps);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}
