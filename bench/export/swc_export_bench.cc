// tulk-export's SWC outputs against their floors. A project of about 10^6
// nodes in about 10^4 add_edge_ commits (chains of 100 new nodes, each
// hanging off the first node of one of T named trees), stored as the
// server's repository; the real tulk-vovoro on loopback TLS. Timed, as
// whole runs of the program (wall time, nodes/s, peak RSS):
//   - SWC from the server's snapshot, and with -n (all commits replayed);
//   - -z, and -s for T = 10^3 and 10^4 trees;
// and beside them, in this process, the floors:
//   - the graph model replaying the same commit records (loader + one apply);
//   - the core SWC writer writing the same nodes (no walk) to a file.
//
//   bench_export_swc_export_bench [DIR] [NODES [--small]]
//
// First, and alone with --small: tulk-export -n of 10^5 commits of 10-node
// chains (best of three) beside the server's replay of the same archive,
// one GET.COMMITS of them and the core SWC writer (best of three each).
//
// DIR (default: a new folder in the working directory) should lie on the
// disk to be measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/commit.hh"
#include "corelib/swc.hh"
#include "fix/graph/edge-model.hh"
#include "testutil/repo-gen.hh"
#include "testutil/run-child.hh"
#include "vovoro/server-fixture.hh"
#include "vovoro/vovoro-model.hh"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

constexpr std::uint32_t kChain = 100;
// The small commits of the replay comparison: 10^5 chains of 10 nodes.
constexpr std::uint32_t kSmallChain = 10;

struct project {
  std::vector<std::string> records;  // header + delta, as the server sends them
  std::uint64_t nodes = 0;
};

// nodes / chain chains of chain nodes spread over the trees, then one
// "root" property per tree.
project make_project(std::uint64_t nodes, std::uint32_t trees, std::uint32_t chain = kChain) {
  project p;
  const std::uint64_t commits = nodes / chain;
  if (commits < trees) throw std::runtime_error("fewer chains than trees");
  std::vector<tulk::node_id> first(trees, 0);
  std::uint32_t next = 1;
  const auto add = [&](tulk::delta_type type, std::uint32_t nid0, const std::string& delta) {
    tulk::commit_info info{static_cast<std::uint32_t>(p.records.size()), "root", 0, nid0, type};
    std::stringbuf sb;
    info.save(sb);
    p.records.push_back(sb.str() + delta);
  };
  for (std::uint64_t i = 0; i < commits; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(i % trees);
    tulk::delta<tulk::add_edge_> d;
    if (first[t]) {
      d.left = {first[t], 0};
      d.nodes.emplace_back();
    }
    const std::uint32_t nid0 = next;
    for (std::uint32_t k = 0; k < chain; ++k) {
      d.nodes.emplace_back(static_cast<double>(next), static_cast<double>(t), 0.0, 1.0, 2);
      ++next;
    }
    if (!first[t]) first[t] = nid0;
    add(tulk::delta_type::add_edge_, nid0, server_testing::encoded(d));
  }
  for (std::uint32_t t = 0; t < trees; ++t) {
    tulk::delta<tulk::add_prop_> d{{first[t], 0}, {}, "root=cell" + std::to_string(t)};
    add(tulk::delta_type::add_prop_, next, server_testing::encoded(d));
  }
  p.nodes = next - 1;
  return p;
}

void store(const project& p, const fs::path& path) {
  tulk::archive a(path.c_str(), false);
  a.begin_buffered(2);
  for (std::size_t i = 0; i < p.records.size(); ++i) {
    std::stringbuf sb(p.records[i]);
    tulk::commit_info info;
    info.load(sb);
    const auto header = static_cast<std::size_t>(sb.pubseekoff(0, std::ios_base::cur, std::ios_base::in));
    tulk_test::store_commit(a, info, std::string_view(p.records[i]).substr(header));
  }
  a.end_buffered();
}

// Floor: the same records through the graph model, one apply at the end.
double replay_floor(const project& p, tulk::edge_model& m) {
  const auto t0 = clock_type::now();
  for (const std::string& r : p.records) {
    tulk::edge_model::loader ld(m);
    tulk::mutable_mem_file f(true);
    f.append(r);
    if (!ld.load_file(tulk::mem_file(std::move(f)))) throw std::runtime_error("replay refused");
  }
  tulk::edge_model::updater up(m);
  if (!up.apply()) throw std::runtime_error("apply refused");
  return seconds_since(t0);
}

// Floor: every node through the core SWC writer, parents as the chains
// give them.
double writer_floor(tulk::edge_model& m, const fs::path& path) {
  const auto view = m.lock_read();
  const auto t0 = clock_type::now();
  std::ofstream os(path);
  tulk::swc_output out(os);
  out.header();
  for (const auto& [id, e] : view._edges)
    for (std::size_t i = 1; i < e.nodes.size(); ++i) out.node(e.nodes[i], e.nodes[i - 1], e.points[i]);
  for (const auto& [id, v] : view._vertices)
    if (v.edges.empty()) out.node(id, 0, v.attr);
  os.close();
  return seconds_since(t0);
}

struct run_result {
  double secs;
  long rss_kb;
};

run_result run_export(const fs::path& dir, std::uint16_t port, std::vector<std::string> flags, const fs::path& out) {
  std::vector<std::string> args{"-f", "%M", "-o", (dir / "rss").string(), "/bin/sh", "-c",
                                "exec \"$0\" \"$@\" < \"$TULK_BENCH_STDIN\"", tulk_test::build_dir() + "/bin/tulk-export"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("root@127.0.0.1:" + std::to_string(port) + "/brain");
  args.push_back(out.string());
  const auto t0 = clock_type::now();
  const auto r = tulk_test::run_child("/usr/bin/time", args,
                                      {{"TULK_DEBUG", std::nullopt}, {"TULK_BENCH_STDIN", (dir / "pw").string()}},
                                      std::chrono::seconds(1200));
  const double secs = seconds_since(t0);
  if (r.status != 0) throw std::runtime_error("export failed: " + r.err);
  std::ifstream rss(dir / "rss");
  long kb = 0;
  rss >> kb;
  return {secs, kb};
}

// Logs c in and waits until the server has loaded the project and made its
// snapshot.
void serve(server_testing::client& c, const project& p) {
  c.login("root", "bench-pw");
  std::uint64_t count = 0;
  for (int i = 0; i < 12000 && count == 0; ++i) {
    auto r = c.outcome(c.api.select(c.end, "brain"));
    if (r.has_value()) count = r.get().commit_count;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (count != p.records.size()) throw std::runtime_error("repository not loaded");
  for (int i = 0; i < 12000; ++i) {
    auto m = c.outcome(c.api.get_model(c.end));
    if (m.has_value() && m.get().file.length() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// tulk-export -n of 10^5 small commits against the server's replay of the
// same archive, one GET.COMMITS of them and the core SWC writer.
void bench_small(const fs::path& dir) {
  const project p = make_project(std::uint64_t{100000} * kSmallChain, 1000, kSmallChain);
  server_testing::server_fixture srv;
  srv.write_tables({{"root", 0, "bench-pw"}}, {{"brain", 1}});
  const fs::path repo = srv.conf / "REPO" / "brain.repo";
  store(p, repo);
  double replay = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = clock_type::now();
    vovoro_model m(repo.string(), {.sync = false});
    replay = std::min(replay, seconds_since(t0));
    if (m.num_commits() != p.records.size()) throw std::runtime_error("server replay short");
  }
  srv.start();
  server_testing::client c(srv.port);
  serve(c, p);
  tulk_test::write_file(dir / "pw", "bench-pw\n");
  const auto history = [] { return tulk_test::file_of(server_testing::encoded(tulk::commit_history())); };
  const std::uint64_t n = p.records.size();
  c.get(c.api.get_commits(c.end, history(), n));  // warm
  double stream = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = clock_type::now();
    c.get(c.api.get_commits(c.end, history(), n));
    stream = std::min(stream, seconds_since(t0));
  }
  tulk::edge_model m;
  replay_floor(p, m);
  double write = 1e30;
  for (int round = 0; round < 3; ++round) write = std::min(write, writer_floor(m, dir / "floor.swc"));

  std::printf("%llu nodes, %zu commits of %u-node chains\n", static_cast<unsigned long long>(p.nodes),
              p.records.size(), kSmallChain);
  const auto floor_line = [&](const char* what, double secs) {
    std::printf("  %-36s %8.3f s %10.0f commits/s\n", what, secs, static_cast<double>(n) / secs);
  };
  floor_line("floor: server's replay", replay);
  floor_line("floor: one GET.COMMITS", stream);
  floor_line("floor: core SWC writer", write);
  double best = 1e30;
  long rss = 0;
  for (int round = 0; round < 3; ++round) {
    const auto r = run_export(dir, srv.port, {"-n", std::to_string(n)}, dir / "out.swc");
    if (r.secs < best) best = r.secs, rss = r.rss_kb;
    fs::remove(dir / "out.swc");
  }
  std::printf("  %-36s %8.3f s %10.0f commits/s %8ld MB peak RSS (best of 3)\n", "tulk-export -n", best,
              static_cast<double>(n) / best, rss / 1024);
  std::printf("  ratio: -n / (replay + GET.COMMITS + writer) %.2f\n", best / (replay + stream + write));
  fs::remove(dir / "floor.swc");
}

void bench(const fs::path& dir, std::uint64_t nodes, std::uint32_t trees, bool all_modes) {
  const project p = make_project(nodes, trees);
  server_testing::server_fixture srv;
  srv.write_tables({{"root", 0, "bench-pw"}}, {{"brain", 1}});
  store(p, srv.conf / "REPO" / "brain.repo");
  srv.start();
  server_testing::client c(srv.port);
  c.login("root", "bench-pw");
  std::uint64_t count = 0;
  for (int i = 0; i < 12000 && count == 0; ++i) {
    auto r = c.outcome(c.api.select(c.end, "brain"));
    if (r.has_value()) count = r.get().commit_count;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (count != p.records.size()) throw std::runtime_error("repository not loaded");
  for (int i = 0; i < 12000; ++i) {  // the snapshot, made when the repository loads
    auto m = c.outcome(c.api.get_model(c.end));
    if (m.has_value() && m.get().file.length() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tulk_test::write_file(dir / "pw", "bench-pw\n");

  tulk::edge_model m;
  const double replay_secs = replay_floor(p, m);
  const double write_secs = writer_floor(m, dir / "floor.swc");

  std::printf("%llu nodes, %zu commits, %u trees\n", static_cast<unsigned long long>(p.nodes), p.records.size(), trees);
  const auto line = [&](const std::string& what, const run_result& r) {
    std::printf("  %-36s %8.3f s %10.0f nodes/s %8ld MB peak RSS\n", what.c_str(), r.secs,
                static_cast<double>(p.nodes) / r.secs, r.rss_kb / 1024);
  };
  const auto floor_line = [&](const char* what, double secs) {
    std::printf("  %-36s %8.3f s %10.0f nodes/s\n", what, secs, static_cast<double>(p.nodes) / secs);
  };
  floor_line("floor: graph model replay", replay_secs);
  floor_line("floor: core SWC writer", write_secs);
  const std::string n = std::to_string(p.records.size());
  if (all_modes) {
    const auto snap = run_export(dir, srv.port, {}, dir / "out.swc");
    line("tulk-export (snapshot)", snap);
    const auto replay = run_export(dir, srv.port, {"-n", n}, dir / "out.swc");
    line("tulk-export -n (replay from 0)", replay);
    const auto gz = run_export(dir, srv.port, {"-z"}, dir / "out.swc.gz");
    line("tulk-export -z", gz);
    std::printf("  ratios: -n / (replay + writer floors) %.2f, snapshot / writer floor %.2f\n",
                replay.secs / (replay_secs + write_secs), snap.secs / write_secs);
  }
  fs::remove_all(dir / "split");
  const auto split = run_export(dir, srv.port, {"-s"}, dir / "split");
  line("tulk-export -s (" + std::to_string(trees) + " files)", split);
  fs::remove_all(dir / "split");
  fs::remove(dir / "out.swc");
  fs::remove(dir / "out.swc.gz");
  fs::remove(dir / "floor.swc");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "swc-export-bench";
  const std::uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  fs::create_directories(dir);
  const bool small_only = argc > 3 && std::string(argv[3]) == "--small";
  try {
    bench_small(dir);
    if (small_only) return 0;
    bench(dir, nodes, 1000, true);
    bench(dir, nodes, 10000, false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
