// Tracer::load_commits against its floor. For 10^4 and 4.5 x 10^4 small commits
// (a generated history of every delta kind, stored as the server's
// repository), on loopback TLS with the real tulk-vovoro, it times:
//   - the server's GET.COMMITS stream alone (one client, an empty history);
//   - load_commits of every commit (best of three; the model starts from 9
//     commits loaded without the saved model, so no snapshot is asked for),
//     then model_apply;
//   - load_commits into an empty model from the server's saved model
//     (GET.MODEL and its decoding), then model_apply;
//   - in this process, the graph model's own staging of the same reply in
//     one batch (the floor of the loading; best of three);
// and prints commits/s and the ratios to the stream and to that staging.
//
//   bench_vivev_load_commits_bench [COMMITS...]
//
// The server is build/bin/tulk-vovoro (TULK_BUILD_DIR overrides the build
// folder). Debug lines of the Tracer are off unless TULK_DEBUG is set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench-main.hh"
#include "fix/graph/commit-stream-loader.hh"
#include "testutil/repo-gen.hh"
#include "vivev/tracer-drive.hh"
#include "vivev/tracer.hh"
#include "vovoro/server-fixture.hh"

namespace {

using clock_type = std::chrono::steady_clock;
using tulk::vivev::Tracer;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// body in the Tracer's fiber; its failure thrown here.
void drive(Tracer& t, const std::function<void(tulk::fiber_ctx&)>& body) {
  const std::string error = vivev_testing::drive(t, body);
  if (!error.empty()) throw std::runtime_error(error);
}

Tracer::Args args_for(std::uint16_t port) {
  Tracer::Args a;
  a.user = "root";
  a.password = "bench-pw";
  a.host = "127.0.0.1";
  a.port = port;
  a.repo = "brain";
  a.sample = "-";  // a reading mode: any tier
  return a;
}

// TULK_BENCH_SEED, default 8. The history never ends an add_edge_ on the
// commit's own new nodes (live commits refuse that), so clients load it all.
std::uint64_t seed() {
  const char* s = std::getenv("TULK_BENCH_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 8;
}

struct timing {
  double load = 0, apply = 0;
};

timing time_load(std::uint16_t port, std::uint64_t n, bool snapshot) {
  Tracer t(args_for(port));
  timing out;
  drive(t, [&](tulk::fiber_ctx& ctx) {
    t.prepare(ctx);
    if (!snapshot && (!t.load_commits(ctx, t.conn(), 9) || !t.model_apply())) throw std::runtime_error("first 9");
    const auto t0 = clock_type::now();
    if (!t.load_commits(ctx, t.conn(), n)) throw std::runtime_error("load_commits failed");
    out.load = seconds_since(t0);
    const auto t1 = clock_type::now();
    if (!t.model_apply()) throw std::runtime_error("model_apply failed");
    out.apply = seconds_since(t1);
  });
  if (t.history().body_count() != n) throw std::runtime_error("not every commit loaded");
  t.pool().join();
  return out;
}

void bench(std::uint64_t n) {
  server_testing::server_fixture srv;
  srv.write_tables({{"root", 0, "bench-pw"}}, {{"brain", 1}});
  tulk_test::write_generated_repo(srv.conf / "REPO" / "brain.repo", seed(), n, {.ends_on_own_nodes = false});
  tulk_test::write_file(srv.conf / "DATA" / "brain.catalog", "[ds]\nlocation=v.nrrd\nsize=10 10 10\n");
  srv.start();
  server_testing::client c(srv.port);
  c.login("root", "bench-pw");
  std::uint64_t count = 0;
  for (int i = 0; i < 3000 && count == 0; ++i) {
    auto r = c.outcome(c.api.select(c.end, "brain"));
    if (r.has_value()) count = r.get().commit_count;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (count != n) throw std::runtime_error("repository not loaded");
  // The saved model is made right after loading; wait until it is there.
  for (int i = 0; i < 3000 && c.get(c.api.get_model(c.end)).file.length() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto history = [] { return tulk_test::file_of(server_testing::encoded(tulk::commit_history())); };
  c.get(c.api.get_commits(c.end, history(), n));  // warm
  const auto t0 = clock_type::now();
  const auto all = c.get(c.api.get_commits(c.end, history(), n)).file;
  const double stream = seconds_since(t0);

  double staging = 1e30;
  for (int round = 0; round < 3; ++round) {
    tulk::edge_model m;
    tulk::commit_history h;
    tulk::commit_stream_loader ld(m, tulk::mem_file(all), h, n, n);
    const auto t1 = clock_type::now();
    if (ld.stage_batch() != tulk::commit_stream_loader::status::done) throw std::runtime_error(ld.refusal());
    staging = std::min(staging, seconds_since(t1));
  }

  timing plain{1e30, 1e30};
  for (int round = 0; round < 3; ++round) {
    const timing t = time_load(srv.port, n, false);
    plain.load = std::min(plain.load, t.load);
    plain.apply = std::min(plain.apply, t.apply);
  }
  const timing snap = time_load(srv.port, n, true);

  std::printf("%8llu commits, %.2f MB of records\n", static_cast<unsigned long long>(n),
              static_cast<double>(all.length()) / 1e6);
  const auto line = [&](const char* what, double secs) {
    std::printf("  %-44s %8.3f s %10.0f commits/s  x%.2f of the stream\n", what, secs, static_cast<double>(n) / secs,
                secs / stream);
  };
  line("server GET.COMMITS stream", stream);
  line("graph model staging, one batch", staging);
  line("load_commits, no snapshot (best of 3)", plain.load);
  line("  then model_apply", plain.apply);
  line("load_commits from the saved model", snap.load);
  line("  then model_apply", snap.apply);
  std::printf("  load_commits without snapshot: x%.2f of the one-batch staging\n", plain.load / staging);
}

}  // namespace

int main(int argc, char** argv) { return vivev_bench::run_sizes(argc, argv, {10000, 100000}, bench); }
