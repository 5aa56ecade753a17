// The path search's costs, each beside its floor measured in the same run:
//   1. search on 64^3 and 256^3 u8 volumes (a bright tube, a noisy helix,
//      a dark volume without any structure, which at 256^3 runs into the 500000 expansion
//      cap): time, expansions/s and the peak RSS the search adds, against
//      one pass reading every voxel of the same volume;
//   2. cancel latency: from setting the flag to compute() returning, while
//      a search runs on a dark 256^3 volume.
//
//   bench_graph_connect_bench
//
// Each search runs in a child process of its own, so that its peak RSS is
// its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <thread>

#include "fix/graph/connect-alg-priv.hh"
#include "fix/graph/connect-alg.hh"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace tulk::fix::connect_PRIV;
using voxel = std::array<std::uint32_t, 3>;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The kernel keeps this as a high-water mark that does not fall when memory is freed, so a
// difference of two calls shows only growth past the earlier peak. Linux gives it in KiB.
long peak_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Samples f at each voxel, x fastest. Values are clamped to 0..1 before scaling, so f may
// overshoot: 0.05 becomes 12.75 and is stored as 13, 1.1 as 255.
tulk::cube volume(std::uint32_t n, const std::function<double(std::uint32_t, std::uint32_t, std::uint32_t)>& f) {
  tulk::cube c(tulk::cube_type::u8, {n, n, n});
  for (std::uint32_t z = 0; z < n; ++z)
    for (std::uint32_t y = 0; y < n; ++y) {
      char* row = c.data() + z * c.zstride() + y * c.ystride();
      // A row may be longer than n voxels; clearing the whole stride leaves no uninitialised
      // padding behind them.
      std::memset(row, 0, c.ystride());
      for (std::uint32_t x = 0; x < n; ++x) row[x] = static_cast<char>(std::lround(std::clamp(f(x, y, z), 0.0, 1.0) * 255));
    }
  return c;
}

// A hash of the coordinates with no state, so a voxel gets the same value in every run. The shift
// by 40 leaves 24 bits.
std::uint32_t noise(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  std::uint64_t h = (x * 73856093ull) ^ (y * 19349663ull) ^ (z * 83492791ull);
  h ^= h >> 13;
  h *= 0x9e3779b97f4a7c15ull;
  return static_cast<std::uint32_t>(h >> 40);
}

struct scene {
  const char* name;
  std::function<double(std::uint32_t, std::uint32_t, std::uint32_t)> f;
  voxel from, to;
};

// For n = 64: lo = 8, hi = 56, r = 16 and c = 32, so the helix starts at (48, 32, 8) and makes
// three turns up to z = 56. The lambdas capture by value because the returned scenes outlive these
// locals.
std::vector<scene> scenes(std::uint32_t n) {
  const std::uint32_t lo = n / 8, hi = n - n / 8;
  const double r = n / 4.0, c = n / 2.0, turns = 3;
  auto helix_at = [=](double t) {
    return std::array<double, 3>{c + r * std::cos(2 * std::numbers::pi * turns * t),
                                 c + r * std::sin(2 * std::numbers::pi * turns * t), lo + t * (hi - lo)};
  };
  auto on_helix = [=](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // Below lo the unsigned subtraction wraps: z = 7 with lo = 8 gives 4294967295, so t is far
    // above 1 and the next line rejects it.
    const double t = (z - lo) / double(hi - lo);
    if (t < 0 || t > 1) return false;
    const auto p = helix_at(t);
    return std::hypot(x - p[0], y - p[1]) < 1.5;
  };
  const auto a = helix_at(0), b = helix_at(1);
  return {
      {"tube", [=](auto x, auto y, auto) { return std::abs(int(x) - int(y)) <= 1 ? 1.0 : 0.05; }, {lo, lo, n / 2},
       {hi, hi, n / 2}},
      {"noisy helix",
       [=](auto x, auto y, auto z) { return (on_helix(x, y, z) ? 0.8 : 0.0) + (noise(x, y, z) % 1000) / 1000.0 * 0.3; },
       {std::uint32_t(a[0]), std::uint32_t(a[1]), std::uint32_t(a[2])},
       {std::uint32_t(b[0]), std::uint32_t(b[1]), std::uint32_t(b[2])}},
      {"dark", [](auto, auto, auto) { return 0.0; }, {lo, lo, lo}, {hi, hi, hi}},
  };
}

// Adding a half aims at the middle of the voxel, away from the border where rounding could pick
// its neighbour.
std::int64_t index_of(const CubeRef& ref, voxel v) { return ref.xyzf2index(v[0] + 0.5, v[1] + 0.5, v[2] + 0.5); }

// Crosses the pipe as raw bytes, so it must stay trivially copyable: no strings, vectors or
// pointers.
struct result {
  double ms = 0, floor_ms = 0;
  std::uint64_t expansions = 0, path = 0;
  long added_kib = 0;
};

// Runs in a child: the floor pass, then the search, written back by pipe.
result measure(std::uint32_t n, const scene& s) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const tulk::cube c = volume(n, s.f);
    const tulk::affine_xform xf;
    const CubeRef ref(c, xf, {0, 0, 0});
    result r;
    auto t0 = clock_type::now();
    double sum = 0;
    for (std::uint64_t z = 0; z < n; ++z)
      for (std::uint64_t y = 0; y < n; ++y)
        for (std::uint64_t x = 0; x < n; ++x) sum += ref.intensity(static_cast<std::int64_t>(x + ref.rowlen() * (y + n * z)));
    r.floor_ms = ms_since(t0);
    // Uses the sum, so that the compiler cannot drop the floor loop.
    if (sum < 0) std::abort();
    // Taken after the volume is built and read, so those pages already count and the difference is
    // the search's own.
    const long before = peak_kib();
    const std::atomic<std::uint8_t> cancel{0};
    t0 = clock_type::now();
    const voxel_path p = astar(ref, {0, 1}, {{index_of(ref, s.from), 0}}, {{index_of(ref, s.to), 0}}, cancel);
    r.ms = ms_since(t0);
    r.expansions = p.expansions;
    r.path = p.voxels.size();
    r.added_kib = peak_kib() - before;
    // _exit skips the stdio flush; otherwise output the parent had buffered before the fork would
    // be printed again.
    if (::write(fds[1], &r, sizeof r) != sizeof r) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  result r;
  // Blocks until the child has written. The struct is far below PIPE_BUF, so it arrives whole; a
  // child that dies first gives end of file, and the benchmark aborts.
  if (::read(fds[0], &r, sizeof r) != sizeof r) std::abort();
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return r;
}

void cancel_latency() {
  const std::uint32_t n = 256;
  const tulk::cube c = volume(n, [](auto, auto, auto) { return 0.0; });
  const tulk::affine_xform xf;
  const CubeRef ref(c, xf, {0, 0, 0});
  double worst = 0, total = 0;
  const int runs = 5;
  for (int i = 0; i < runs; ++i) {
    std::atomic<std::uint8_t> cancel{0};
    clock_type::time_point set_at;
    std::thread t([&] {
      astar(ref, {0, 1}, {{index_of(ref, {10, 10, 10}), 0}}, {{index_of(ref, {240, 240, 240}), 0}}, cancel);
    });
    // Waits of 20 to 60 ms catch the search at different depths. The figure means something only
    // if the search is still running by then; it includes the thread's exit and join.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * i));
    set_at = clock_type::now();
    cancel.store(1);
    t.join();
    const double ms = ms_since(set_at);
    worst = std::max(worst, ms);
    total += ms;
  }
  std::printf("cancel latency (dark 256^3, %d runs): mean %.3f ms, max %.3f ms\n", runs, total / runs, worst);
}

}  // namespace

int main() {
  std::printf("%-12s %5s %10s %10s %12s %8s %10s %12s %7s\n", "scene", "n", "search ms", "expansions", "exp/s",
              "path", "+RSS KiB", "floor vox/s", "ratio");
  for (std::uint32_t n : {64u, 256u})
    for (const scene& s : scenes(n)) {
      const result r = measure(n, s);
      // 500000 expansions in 250 ms make 2e6 per second; 64^3 voxels read in 1 ms make 2.6e8. The
      // printed ratio, here about 0.008, is the share of the plain reading speed.
      const double eps = r.expansions / (r.ms / 1000), fps = double(n) * n * n / (r.floor_ms / 1000);
      std::printf("%-12s %5u %10.2f %10llu %12.3g %8llu %10ld %12.3g %7.4f\n", s.name, n, r.ms,
                  static_cast<unsigned long long>(r.expansions), eps, static_cast<unsigned long long>(r.path),
                  r.added_kib, fps, eps / fps);
    }
  // Comes after the last fork, so its volume of 16 MiB is in no child's memory.
  cancel_latency();
}
