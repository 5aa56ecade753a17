// Admission of live commits from 1, 8 and 64 client threads whose
// histories lack the newest 0, 100 or 10000 commits. Each client traces in
// a lane of its own: unseen commits of neighbouring lanes overlap its boxes
// without coming near, so they are compared segment by segment, the others
// by their boxes alone. Prints commits/s and the p50/p99 latency of one
// commit (prepare and apply, lock waits included).
//
//   bench_vovoro_admit_bench [DIR] [--nosync] [--commits N]
//
// By default every commit is synced to disk, as in the server; --nosync
// measures the model alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/mem-file.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/vovoro-model.hh"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

tulk::mem_file chain_at(double x, double y) {
  tulk::delta<tulk::add_edge_> d;
  for (int i = 0; i < 4; ++i) {
    tulk::node_attr a(x + i, y, 0);
    a.misc = 3;
    d.nodes.push_back(a);
  }
  std::stringbuf sb;
  tulk::delta_traits<tulk::add_edge_>::save(d, sb);
  tulk::mutable_mem_file f;
  f.append(sb.view());
  return tulk::mem_file(std::move(f));
}

tulk::commit_history lacking(std::uint32_t count, std::uint32_t lag) {
  tulk::commit_history h;
  if (count > lag) h.body_count(count - lag);
  return h;
}

struct run_result {
  double secs = 0;
  std::vector<double> latencies_us;
  std::size_t retries = 0;
};

run_result run(const fs::path& dir, bool sync, unsigned threads, std::uint32_t lag, std::size_t commits) {
  const fs::path repo = dir / ("admit-" + std::to_string(threads) + "-" + std::to_string(lag) + ".repo");
  fs::remove(repo);
  fs::remove(repo.string() + "-lock");
  vovoro_model m(repo.string(), {.sync = sync});
  // Enough live commits for the lag, far from the measured ones.
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(lag, 100); ++i)
    m.commit(tulk::delta_type::add_edge_, chain_at(-1e5 + 30.0 * (i % 1000), -1e4 - 8.0 * (i / 1000)), "warm",
             lacking(m.num_commits(), 0));

  run_result r;
  std::vector<std::vector<double>> lat(threads);
  std::atomic<std::size_t> retries{0};
  const std::size_t per_thread = (commits + threads - 1) / threads;
  const auto t0 = clock_type::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string who = "user" + std::to_string(t);
      for (std::size_t k = 0; k < per_thread; ++k) {
        const tulk::mem_file body = chain_at(30.0 * static_cast<double>(k), 8.0 * t);
        for (;;) {
          const auto c0 = clock_type::now();
          const auto res = m.commit(tulk::delta_type::add_edge_, body, who, lacking(m.num_commits(), lag));
          lat[t].push_back(std::chrono::duration<double, std::micro>(clock_type::now() - c0).count());
          if (res.v == vovoro_model::verdict::retry) {
            ++retries;
            continue;
          }
          if (res.v != vovoro_model::verdict::ok) {
            std::fprintf(stderr, "commit failed: %s\n", res.message.c_str());
            std::exit(1);
          }
          break;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  r.secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  for (auto& v : lat) r.latencies_us.insert(r.latencies_us.end(), v.begin(), v.end());
  r.retries = retries;
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  bool sync = true;
  std::size_t commits = 0;
  std::string dir_arg;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--nosync"))
      sync = false;
    else if (!std::strcmp(argv[i], "--commits") && i + 1 < argc)
      commits = std::stoul(argv[++i]);
    else
      dir_arg = argv[i];
  }
  if (!commits) commits = sync ? 2000 : 20000;
  tulk_test::TempDir tmp("tulk-admit-bench");
  const fs::path dir = dir_arg.empty() ? tmp.path() : fs::path(dir_arg);
  fs::create_directories(dir);
  std::printf("%s, %zu commits per run\n", sync ? "synced commits" : "no syncing", commits);
  std::printf("threads    lag   commits/s   p50 us   p99 us  retries\n");
  for (unsigned threads : {1u, 8u, 64u}) {
    for (std::uint32_t lag : {0u, 100u, 10000u}) {
      const run_result r = run(dir, sync, threads, lag, commits);
      const double n = static_cast<double>(r.latencies_us.size() - r.retries);
      std::printf("%7u %6u %11.0f %8.0f %8.0f %8zu\n", threads, lag, n / r.secs, percentile(r.latencies_us, 0.5),
                  percentile(r.latencies_us, 0.99), r.retries);
      std::fflush(stdout);
    }
  }
  return 0;
}
