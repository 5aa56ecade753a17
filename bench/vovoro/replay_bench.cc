// Loading repositories by replay: generates mixed histories of 10^5 and
// 10^6 commits once (the large one holds about 10^7 nodes) into a cache
// folder, then loads each in a fresh process and prints commits/s and the
// time of one snapshot. The floor, measured first in the same process: a
// plain LMDB cursor scan of the same archive that reads every byte. The
// peak resident memory is that of one more process that only loads once
// (VmHWM: ru_maxrss would carry over the forking parent's peak through
// exec), with how much of it is the archive's mapped file.
//
//   bench_vovoro_replay_bench CACHE_DIR [COMMITS ...]
//   bench_vovoro_replay_bench --replay ARCHIVE     (the measuring child)
//   bench_vovoro_replay_bench --peak ARCHIVE       (one load, its memory; to profile)
#include <linux/perf_event.h>
#include <lmdb.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/archive.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/repo-gen.hh"
#include "testutil/run-child.hh"
#include "testutil/snapshot-pin.hh"
#include "vovoro/vovoro-model.hh"

namespace {

namespace fs = std::filesystem;

// The machine is shared: each measurement is the best of a few rounds, in
// wall-clock and in this thread's CPU time.
constexpr int ROUNDS = 5;

struct timing {
  double wall = 1e30, cpu = 1e30;
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
void timed(timing& best, F f) {
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu_seconds();
  f();
  best.cpu = std::min(best.cpu, thread_cpu_seconds() - c0);
  best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
}

// This thread's instructions and cycles, where the machine lets us count
// them (a virtual machine often does not).
class counters {
 public:
  counters() {
    _fd[0] = open_counter(PERF_COUNT_HW_INSTRUCTIONS);
    _fd[1] = open_counter(PERF_COUNT_HW_CPU_CYCLES);
  }
  ~counters() {
    for (const int fd : _fd)
      if (fd >= 0) close(fd);
  }
  counters(const counters&) = delete;
  counters& operator=(const counters&) = delete;

  void start() {
    for (const int fd : _fd)
      if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_RESET, 0), ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  }
  // Instructions and cycles since start(); absent where not counted.
  std::pair<std::optional<double>, std::optional<double>> stop() {
    std::optional<double> v[2];
    for (int i = 0; i < 2; ++i) {
      if (_fd[i] < 0) continue;
      ioctl(_fd[i], PERF_EVENT_IOC_DISABLE, 0);
      long long n = 0;
      if (read(_fd[i], &n, sizeof n) == sizeof n) v[i] = static_cast<double>(n);
    }
    return {v[0], v[1]};
  }

 private:
  static int open_counter(std::uint64_t what) {
    perf_event_attr a{};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof a;
    a.config = what;
    a.disabled = 1;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }
  int _fd[2];
};

// A field of /proc/self/status in MiB (VmHWM, RssFile ...), -1 when absent.
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  double kib;
  while (in >> key) {
    if (key == field + ":" && in >> kib) return kib / 1024;
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// Minor page faults of this process so far: a load's share of them, the
// first touch of its tables' pages and of the archive's mapped file, is a
// cost of the kernel that the instructions counted do not show.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

struct scan_result {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  timing t;
};

// Every key and value of the archive, in order, in one read transaction.
scan_result lmdb_scan(const char* path) {
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  MDB_cursor* cur = nullptr;
  MDB_dbi dbi = 0;
  if (mdb_env_create(&env) || mdb_env_set_mapsize(env, tulk::archive::DEFAULT_MAP_SIZE) ||
      mdb_env_open(env, path, MDB_NOSUBDIR | MDB_RDONLY, 0640) || mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) ||
      mdb_dbi_open(txn, nullptr, 0, &dbi) || mdb_cursor_open(txn, dbi, &cur)) {
    std::fprintf(stderr, "cannot scan %s\n", path);
    std::exit(1);
  }
  scan_result r;
  unsigned char sum = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    r.entries = r.bytes = 0;
    timed(r.t, [&] {
      MDB_val k, v;
      for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        ++r.entries;
        r.bytes += v.mv_size;
        for (std::size_t i = 0; i < v.mv_size; ++i) sum ^= static_cast<const unsigned char*>(v.mv_data)[i];
      }
    });
  }
  if (sum == 1) std::fputs("", stdout);  // keeps the reads
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return r;
}

int replay(const char* path) {
  const scan_result scan = lmdb_scan(path);
  std::printf("%10zu entries, %.1f MB, LMDB cursor scan %.3f s (CPU %.3f s): %.0f entries/s\n", scan.entries,
              static_cast<double>(scan.bytes) / 1e6, scan.t.wall, scan.t.cpu,
              static_cast<double>(scan.entries) / scan.t.wall);
  timing load;
  std::vector<double> walls, cpus;
  std::vector<long> faults;
  std::unique_ptr<vovoro_model> m;
  counters count;
  std::pair<std::optional<double>, std::optional<double>> counted;
  for (int round = 0; round < ROUNDS; ++round) {
    m.reset();  // one open of the archive at a time
    timing one;
    if (round == ROUNDS - 1) count.start();
    const long f0 = minor_faults();
    timed(one, [&] { m = std::make_unique<vovoro_model>(path); });
    faults.push_back(minor_faults() - f0);
    if (round == ROUNDS - 1) counted = count.stop();
    walls.push_back(one.wall);
    cpus.push_back(one.cpu);
    load.wall = std::min(load.wall, one.wall);
    load.cpu = std::min(load.cpu, one.cpu);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double n = m->num_commits();
  std::printf("%10.0f commits %10zu nodes %10zu links %8zu props  replay %.3f s (CPU %.3f s): %.0f commits/s (CPU %.0f)\n",
              n, m->nodes().size(), m->links().size(), m->props().size(), load.wall, load.cpu, n / load.wall,
              n / load.cpu);
  std::printf("%10s median of %d: %.3f s (CPU %.3f s): %.0f commits/s (CPU %.0f)\n", "", ROUNDS, median(walls),
              median(cpus), n / median(walls), n / median(cpus));
  std::printf("%10s minor page faults per load: %ld to %ld\n", "", *std::min_element(faults.begin(), faults.end()),
              *std::max_element(faults.begin(), faults.end()));
  std::printf("%10s replay takes %.1f times the LMDB scan (CPU %.1f)\n", "", load.wall / scan.t.wall,
              load.cpu / scan.t.cpu);
  if (counted.first || counted.second)
    std::printf("%10s per commit: %.0f instructions, %.0f cycles\n", "", counted.first.value_or(0) / n,
                counted.second.value_or(0) / n);
  else
    std::printf("%10s per commit: no hardware counters here\n", "");
  // The snapshot a client gets when it opens the repository.
  const long df0 = minor_faults();
  const auto d0 = std::chrono::steady_clock::now();
  const tulk::mem_file snap = vovoro_model::helper(*m).dump_state();
  const double dump_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count();
  const long dump_faults = minor_faults() - df0;
  // The next snapshot, as the server makes one every 5000 commits: into
  // the room the first one left.
  const long df1 = minor_faults();
  const auto d1 = std::chrono::steady_clock::now();
  const tulk::mem_file snap2 = vovoro_model::helper(*m).dump_state();
  const double dump2_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - d1).count();
  const long dump2_faults = minor_faults() - df1;
  if (tulk_test::text_of(snap2) != tulk_test::text_of(snap)) throw std::runtime_error("second snapshot differs");
  std::printf("%10s snapshot %.2f s (%ld minor faults), the next one %.2f s (%ld)\n", "", dump_secs, dump_faults,
              dump2_secs, dump2_faults);
  // Compared between builds: the bytes must not change.
  const std::string bytes = tulk_test::text_of(snap);
  const std::uint64_t pin = tulk_test::fnv1a(tulk_test::canonical_snapshot(bytes));
  std::printf("%10s snapshot of %.1f MiB in %.2f s, pinned hash %016llx, as dumped %016llx\n", "",
              static_cast<double>(snap.length()) / (1 << 20), dump_secs, static_cast<unsigned long long>(pin),
              static_cast<unsigned long long>(tulk_test::fnv1a(bytes)));
  return 0;
}

// One load and nothing else, for its peak memory; also the run to profile
// (valgrind cannot reserve the server's default map, and the map's size
// costs no memory).
int peak(const char* path) {
  const vovoro_model m(path, {.map_size = std::uint64_t{4} << 30});
  std::printf("%10s peak RSS of one load %.1f MiB, of it the archive's mapped file %.1f MiB\n", "",
              status_mib("VmHWM"), status_mib("RssFile"));
  return 0;
}

void ensure_repo(const fs::path& path, std::size_t n) {
  if (fs::exists(path)) return;
  const fs::path part = path.string() + ".part";
  fs::remove(part);
  fs::remove(part.string() + "-lock");
  std::printf("generating %zu commits into %s ...\n", n, path.c_str());
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  // About ten new nodes per commit.
  const auto gen = tulk_test::write_generated_repo(part, 20240601, n, {.mean_chain = 22});
  std::printf("  %zu live nodes, %.1f s\n", gen.num_nodes(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  fs::rename(part, path);
  fs::remove(part.string() + "-lock");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--replay") return replay(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--peak") return peak(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CACHE_DIR [COMMITS ...]\n", argv[0]);
    return 1;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  const std::string self = fs::canonical("/proc/self/exe").string();
  for (const std::size_t n : sizes) {
    const fs::path repo = dir / ("replay-" + std::to_string(n) + ".repo");
    ensure_repo(repo, n);
    // Fresh processes: the timings see no earlier load, the peak memory
    // is one load's alone.
    for (const char* mode : {"--replay", "--peak"}) {
      const auto r =
          tulk_test::run_child(self, {mode, repo.string()}, {{"TULK_DEBUG", std::nullopt}}, std::chrono::seconds(3600));
      std::fputs(r.out.c_str(), stdout);
      if (r.status != 0) {
        std::fprintf(stderr, "replay failed (%d): %s\n", r.status, r.err.c_str());
        return 1;
      }
    }
  }
  return 0;
}
