// How long snapshots hold up commits on a grown repository: one thread
// commits small add_edge_ deltas (unsynced, so that the disk does not hide
// the wait) while another dumps the model after every 5,000th commit, as
// the server does (a dump asked for while one runs follows it). Each
// commit's latency is taken, and matched to the dumps it overlapped.
//
// The first dump of a model copies its tables under the store lock; later
// ones take only the changes since under it. So the first dump's longest
// commit is the stall a full copy costs, printed beside the later dumps'
// longest ones; the floor is the latency of the commits while no dump runs.
//
//   bench_vovoro_snapshot_stall_bench [DIR] [--preload N] [--seconds S] [--rate R]
//
// N commits of four nodes stored first (default 5 x 10^5), S seconds of
// commits and dumps (default 4), R commits/s at most (default 16000, what
// 64 clients reach on the real server).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/mem-file.hh"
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

// One commit from a client that holds everything; throws when refused.
void commit_one(vovoro_model& m, std::uint32_t n, double lane) {
  tulk::commit_history h;
  if (m.num_commits()) h.body_count(m.num_commits());
  const auto r = m.commit(tulk::delta_type::add_edge_, chain_at(lane - 10.0 * (n % 100), 10.0 * (n / 100)), "u0", h);
  if (r.v != vovoro_model::verdict::ok) throw std::runtime_error("the model refused a commit: " + r.message);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

std::string load_average() {
  double l[3] = {};
  if (getloadavg(l, 3) != 3) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
}

struct timed {
  clock_type::time_point start, end;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir_arg;
  std::uint32_t preload = 500000;
  double seconds = 4;
  double rate = 16000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--preload") == 0 && i + 1 < argc)
      preload = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      seconds = std::stod(argv[++i]);
    else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
      rate = std::max(1.0, std::stod(argv[++i]));
    else
      dir_arg = argv[i];
  }
  const fs::path dir =
      dir_arg.empty() ? fs::current_path() / ("snapshot-stall-bench-" + std::to_string(::getpid())) : fs::path(dir_arg);
  fs::create_directories(dir);
  vovoro_model::options o;
  o.sync = false;
  vovoro_model m((dir / "stall.repo").string(), o);
  const auto p0 = clock_type::now();
  for (std::uint32_t n = 0; n < preload; ++n) commit_one(m, n, -1000.0);
  std::printf("preloaded %u commits (%zu nodes) in %.1f s; load average %s\n", preload, m.nodes().size(),
              std::chrono::duration<double>(clock_type::now() - p0).count(), load_average().c_str());

  constexpr std::uint32_t kDumpEvery = 5000;
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> wanted{1};  // the first at once
  std::vector<timed> commits, dumps;
  std::thread dumper([&] {
    while (!done) {
      if (wanted.exchange(0) == 0) {
        std::this_thread::yield();
        continue;
      }
      const auto t0 = clock_type::now();
      vovoro_model::helper h(m);
      const tulk::mem_file snap = h.dump_state();
      dumps.push_back({t0, clock_type::now()});
      if (snap.length() == 0) std::abort();
    }
  });
  const auto begin = clock_type::now();
  const auto until = begin + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  const auto gap = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1 / rate));
  for (std::uint32_t n = 0; clock_type::now() < until; ++n) {
    while (clock_type::now() < begin + n * gap) {
    }
    const auto t0 = clock_type::now();
    commit_one(m, n, 5000.0);
    commits.push_back({t0, clock_type::now()});
    if (m.num_commits() % kDumpEvery == 0) wanted = 1;
  }
  done = true;
  dumper.join();

  const auto us = [](const timed& t) { return std::chrono::duration<double, std::micro>(t.end - t.start).count(); };
  std::vector<double> quiet;
  std::vector<double> longest(dumps.size(), 0);
  std::vector<double> during;
  for (const timed& c : commits) {
    bool overlapped = false;
    for (std::size_t d = 0; d < dumps.size(); ++d) {
      if (c.end < dumps[d].start || c.start > dumps[d].end) continue;
      overlapped = true;
      longest[d] = std::max(longest[d], us(c));
    }
    (overlapped ? during : quiet).push_back(us(c));
  }
  std::vector<double> dump_ms, later_longest;
  for (std::size_t d = 0; d < dumps.size(); ++d) {
    dump_ms.push_back(us(dumps[d]) / 1000);
    if (d) later_longest.push_back(longest[d]);
  }
  std::printf("%zu commits and %zu dumps in %.1f s\n", commits.size(), dumps.size(), seconds);
  std::printf("commit latency without a dump (the floor): p50 %.0f us, p99 %.0f us, most %.0f us\n",
              percentile(quiet, 0.5), percentile(quiet, 0.99), percentile(quiet, 1.0));
  std::printf("commit latency during dumps: p50 %.0f us, p99 %.0f us\n", percentile(during, 0.5),
              percentile(during, 0.99));
  if (!dumps.empty())
    std::printf("first dump (copies the tables under the lock): %.0f ms, its longest commit %.0f us\n", dump_ms[0],
                longest[0]);
  if (dumps.size() > 1) {
    std::vector<double> later_ms(dump_ms.begin() + 1, dump_ms.end());
    std::printf(
        "later dumps (the changes since under the lock): median %.0f ms, their longest commit: median %.0f us, "
        "most %.0f us (%.2f of the first's)\n",
        percentile(later_ms, 0.5), percentile(later_longest, 0.5), percentile(later_longest, 1.0),
        percentile(later_longest, 1.0) / std::max(1.0, longest[0]));
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
