// The graph model's costs, each beside its floor measured in the same run:
//   1. init + apply of a snapshot of N nodes (default 10^6): time and peak
//      RSS, against model_state::load of the same bytes;
//   2. apply of one staged prop at 10^4, 10^5 and 10^6 nodes (median of
//      runs), against one pass over the vertex and edge tables;
//   3. dump_state + init + apply + equal at N nodes, against saving and
//      loading the snapshot record alone;
//   4. lock_read with 8 readers and an updater every 50 ms: acquisitions/s
//      and the p50/p99/max wait, against a bare std::shared_mutex.
//
//   bench_graph_model_bench [--nodes N] [--seconds S] [--part 1|2|3|4]
//
// Each measurement of part 1 runs in a child process of its own, so that
// its peak RSS is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fix/graph/edge-model-priv.hh"
#include "forest-gen.hh"

namespace {

using clock_type = std::chrono::steady_clock;
using tulk::edge_model;
using PRIV = edge_model::PRIV;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The seed is fixed, so a given node count asks for the same forest on each run. Calling str() on
// the moved buffer hands its string over instead of copying it.
std::string snapshot_bytes(std::uint32_t nodes) {
  std::stringbuf sb;
  graph_testing::forest({.nodes = nodes, .seed = 11}).save(sb);
  return std::move(sb).str();
}

// Loading takes two stages: init stages the snapshot under a loader, then an updater applies it. A
// zero from init counts as failure and skips apply.
bool load_model(edge_model& m, const std::string& bytes) {
  std::uint32_t n;
  {
    // The inner block destroys the loader before the updater on the same model is constructed.
    edge_model::loader ld(m);
    std::stringbuf sb(bytes);
    n = ld.init(sb);
  }
  edge_model::updater up(m);
  return n != 0 && up.apply();
}

struct child_result {
  double ms = 0;
  long peak_kib = 0;
};

// Runs f in a child process: the time f measured (written back through a
// pipe; freeing what f built is not counted) and the peak resident set.
child_result in_child(const std::function<double()>& f) {
  // fds[0] is the read end, kept by the parent; fds[1] is the write end, used by the child.
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child is a fork, so f can read captured data such as the snapshot bytes directly; only
    // the time has to travel back.
    const double ms = f();
    // Leaving through _exit skips static destructors and the flushing of stdio buffers inherited
    // from the parent.
    if (::write(fds[1], &ms, sizeof ms) != sizeof ms) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  child_result r;
  // This blocks until the child writes its time or ends. Because the parent has closed its own
  // write end, a child that aborts gives end of file here, and ms becomes -1.
  if (::read(fds[0], &r.ms, sizeof r.ms) != sizeof r.ms) r.ms = -1;
  ::close(fds[0]);
  int status = 0;
  // wait4 fills this for the one child it reaps; getrusage with RUSAGE_CHILDREN would give the
  // largest peak among all the children so far.
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.peak_kib = ru.ru_maxrss;
  return r;
}

void bench_init(std::uint32_t nodes, const std::string& bytes) {
  // A child that does nothing gives the memory the process starts with, which the RSS ratio
  // subtracts from both measurements.
  const child_result base = in_child([] { return 0.0; });
  const child_result floor = in_child([&] {
    tulk::model_state st;
    std::stringbuf sb(bytes);
    const auto t0 = clock_type::now();
    if (!st.load(sb)) std::abort();
    return ms_since(t0);
  });
  const child_result model = in_child([&] {
    edge_model m;
    const auto t0 = clock_type::now();
    if (!load_model(m, bytes)) std::abort();
    return ms_since(t0);
  });
  std::printf("1. init + apply, %u nodes (%zu snapshot bytes)\n", nodes, bytes.size());
  std::printf("   model_state::load      %9.1f ms  peak RSS %7ld MiB (process before: %ld MiB)\n", floor.ms,
              floor.peak_kib / 1024, base.peak_kib / 1024);
  std::printf("   init + apply           %9.1f ms  peak RSS %7ld MiB\n", model.ms, model.peak_kib / 1024);
  // With peaks of 100 MiB for the base, 300 for the floor and 500 for the model, the RSS ratio is
  // 400 / 200 = 2. The max keeps the divisor positive when the floor adds nothing to the base.
  std::printf("   ratio                  %9.2f x time, %.2f x RSS above the process\n", model.ms / floor.ms,
              double(model.peak_kib - base.peak_kib) / double(std::max(1l, floor.peak_kib - base.peak_kib)));
}

void bench_apply_one_prop() {
  std::printf("2. apply of one staged prop (median of 21)\n");
  for (std::uint32_t nodes : {10000u, 100000u, 1000000u}) {
    edge_model m;
    if (!load_model(m, snapshot_bytes(nodes))) std::abort();
    PRIV& p = PRIV::of(m);
    std::vector<double> apply_ms, floor_ms;
    tulk::node_id target = p._vertices.begin()->first;
    for (int i = 0; i < 21; ++i) {
      {
        // Staging happens before the clock starts, and the loader is gone before the updater is
        // made. The names note0 to note20 differ, so no round stages the same name twice.
        edge_model::loader ld(m);
        p.stage_prop_add({target, "note" + std::to_string(i)}, "x");
      }
      // The interval covers the updater's construction and destruction as well as apply, since its
      // block closes before the time is taken.
      const auto t0 = clock_type::now();
      {
        edge_model::updater up(m);
        if (!up.apply()) std::abort();
      }
      apply_ms.push_back(ms_since(t0));
      const auto t1 = clock_type::now();
      std::uint64_t sum = 0;
      for (auto& [id, v] : p._vertices) sum += v.root + v.edges.size();
      for (auto& [id, e] : p._edges) sum += e.root + e.left;
      floor_ms.push_back(ms_since(t1));
      // Using the sum keeps the compiler from dropping the table pass as dead code.
      if (sum == 42) std::puts("");
    }
    // Of 21 values, index 10 has ten on either side, so it is the median; nth_element places it
    // without a full sort.
    std::nth_element(apply_ms.begin(), apply_ms.begin() + 10, apply_ms.end());
    std::nth_element(floor_ms.begin(), floor_ms.begin() + 10, floor_ms.end());
    std::printf("   %8u nodes (%zu vertices, %zu edges): apply %8.3f ms, table pass %8.3f ms, ratio %.1f\n", nodes,
                p._vertices.size(), p._edges.size(), apply_ms[10], floor_ms[10], apply_ms[10] / floor_ms[10]);
  }
}

void bench_dump_reload(std::uint32_t nodes, const std::string& bytes) {
  edge_model a;
  if (!load_model(a, bytes)) std::abort();
  auto t0 = clock_type::now();
  // The read lock is a temporary, released at the end of this statement.
  tulk::mem_file dumped = a.lock_read().dump_state(1);
  const double dump_ms = ms_since(t0);
  std::string dumped_bytes;
  // map may return less than the rest of the file, so the offset advances by the size of each
  // piece. This copy falls outside the timed steps.
  for (std::uint64_t off = 0; off < dumped.length();) {
    auto s = dumped.map(off);
    dumped_bytes.append(s.data(), s.size());
    off += s.size();
  }
  edge_model b;
  t0 = clock_type::now();
  if (!load_model(b, dumped_bytes)) std::abort();
  const double reload_ms = ms_since(t0);
  t0 = clock_type::now();
  const bool same = a.lock_read().equal(b.lock_read());
  const double equal_ms = ms_since(t0);

  tulk::model_state st;
  t0 = clock_type::now();
  std::stringbuf in(dumped_bytes);
  if (!st.load(in)) std::abort();
  std::stringbuf out;
  st.save(out);
  const double floor_ms = ms_since(t0);
  const double total = dump_ms + reload_ms + equal_ms;
  std::printf("3. dump + reload + equal, %u nodes: dump %.1f ms, reload %.1f ms, equal %.1f ms (%s)\n", nodes,
              dump_ms, reload_ms, equal_ms, same ? "equal" : "DIFFERENT");
  std::printf("   model_state load + save %.1f ms; ratio %.2f\n", floor_ms, total / floor_ms);
}

struct wait_stats {
  double per_s = 0, p50_us = 0, p99_us = 0, max_us = 0;
};

template <class Lock>
wait_stats readers_against(double seconds, Lock&& lock, const std::function<void()>& writer_step) {
  constexpr int readers = 8;
  std::atomic<bool> stop{false};
  // Each reader appends to its own vector, so recording needs no lock that would disturb the
  // waits.
  std::vector<std::vector<float>> waits(readers);
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([&, i] {
      auto& w = waits[i];
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = clock_type::now();
        // Only the acquisition is timed; the lock stays held while the sample is stored and is
        // released at the end of the iteration.
        auto held = lock();
        w.push_back(static_cast<float>(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count()));
      }
    });
  std::thread writer([&] {
    // stop is tested before the sleep, so one last writer step may still run after it is set.
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      writer_step();
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Joining makes the readers' samples visible here; the relaxed load of stop orders nothing by
  // itself.
  for (auto& t : threads) t.join();
  writer.join();
  std::vector<float> all;
  for (auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  std::sort(all.begin(), all.end());
  wait_stats s;
  s.per_s = double(all.size()) / seconds;
  // With 1000 sorted samples, p50 is index 500, p99 index 990 and the maximum index 999.
  s.p50_us = all[all.size() / 2];
  s.p99_us = all[all.size() * 99 / 100];
  s.max_us = all.back();
  return s;
}

void bench_lock(double seconds) {
  edge_model m;
  if (!load_model(m, snapshot_bytes(100000))) std::abort();
  // No loader runs between these applies, so the updater contends for the model with nothing newly
  // staged.
  const auto model = readers_against(seconds, [&] { return m.lock_read(); }, [&] {
    edge_model::updater up(m);
    up.apply();
  });
  std::shared_mutex bare;
  // This writer step is empty, so the bare mutex sees shared locks only.
  const auto floor = readers_against(seconds, [&] { return std::shared_lock(bare); }, [] {});
  std::printf("4. lock_read, 8 readers, an updater (apply at 10^5 nodes) every 50 ms, %.1f s\n", seconds);
  std::printf("   lock_read        %12.0f /s  wait p50 %7.2f us  p99 %9.2f us  max %9.1f us\n", model.per_s,
              model.p50_us, model.p99_us, model.max_us);
  std::printf("   std::shared_lock %12.0f /s  wait p50 %7.2f us  p99 %9.2f us  max %9.1f us (no writer)\n",
              floor.per_s, floor.p50_us, floor.p99_us, floor.max_us);
  // Here the floor is on top, because these are rates and not times: above 1 means the bare mutex
  // is faster.
  std::printf("   ratio            %12.2f (acquisitions/s, bare / model)\n", floor.per_s / model.per_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t nodes = 1000000;
  double seconds = 2;
  int part = 0;  // all
  // Arguments are read in pairs: an unknown option is skipped with its value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--nodes") == 0) nodes = static_cast<std::uint32_t>(std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--part") == 0) part = std::atoi(argv[i + 1]);
  }
  const std::string bytes = snapshot_bytes(nodes);
  std::fflush(stdout);
  // Part 1 goes first, so its children fork before the other parts have built models or started
  // threads in this process.
  if (part == 0 || part == 1) bench_init(nodes, bytes);
  if (part == 0 || part == 2) bench_apply_one_prop();
  if (part == 0 || part == 3) bench_dump_reload(nodes, bytes);
  if (part == 0 || part == 4) bench_lock(seconds);
  return 0;
}
