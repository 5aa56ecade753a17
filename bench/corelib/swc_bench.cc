// SWC throughput: writes a file of N nodes (default 10^6; a traced-looking
// forest, one node in ten with flags and so an attribute line, one in fifty
// with an annotation), then reads it back with the checking reader. Prints
// the time and the rates of both passes, beside the floor measured on the
// same file: `wc -l`; both in seven rounds, best and median, wall and CPU.
//
//   bench_corelib_swc_bench [directory] [nodes]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corelib/model.hh"
#include "corelib/swc.hh"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct rng {
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  std::uint32_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<std::uint32_t>(x >> 16);
  }
};

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The best and the median of some rounds.
struct figures {
  double best, median;
  explicit figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    best = v.front();
    median = v[v.size() / 2];
  }
};

void report(const char* what, std::uintmax_t bytes, std::size_t nodes, double secs) {
  std::printf("%-6s %9zu nodes %7.1f MB  %.3f s  %6.1f MB/s  %5.2f M nodes/s\n", what, nodes,
              static_cast<double>(bytes) / 1e6, secs, static_cast<double>(bytes) / secs / 1e6,
              static_cast<double>(nodes) / secs / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const std::filesystem::path file = dir / ("tulk-swc-bench-" + std::to_string(::getpid()) + ".swc");

  rng r;
  std::vector<char> buf(1 << 20);
  auto t0 = clock_type::now();
  {
    std::ofstream os;
    os.rdbuf()->pubsetbuf(buf.data(), static_cast<std::streamsize>(buf.size()));
    os.open(file, std::ios::binary);
    tulk::swc_output w(os);
    w.header();
    std::array<std::int32_t, 3> pos{};
    for (std::uint32_t id = 1; id <= n; ++id) {
      for (auto& c : pos) c += static_cast<std::int32_t>(r.next() % 4097) - 2048;
      tulk::misc_attr m = 2 | tulk::radius_code::enc(0.5 + (r.next() % 64) / 16.0);
      if (r.next() % 10 == 0) m |= tulk::misc_examined;
      const tulk::node_id parent = id == 1 || r.next() % 1000 == 0 ? 0 : id - 1 - (r.next() % 8 == 0 ? r.next() % (id - 1) : 0);
      w.node(id, parent, tulk::node_attr(pos, m));
      if (r.next() % 50 == 0) w.annot(tulk::node_id{id}, "state", "end");
    }
    os.flush();
    if (!os) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
  }
  const double write_secs = seconds_since(t0);
  const auto bytes = std::filesystem::file_size(file);
  report("write", bytes, n, write_secs);

  // Both in rounds, wall and CPU time each: the machines are shared, the
  // best round shows the code, the median what a user may see.
  constexpr int rounds = 7;
  std::vector<double> wc_wall, wc_cpu;
  for (int round = 0; round < rounds; ++round) {
    const double c0 = children_cpu_seconds();
    const auto w0 = clock_type::now();
    if (std::system(("wc -l " + file.string() + " > /dev/null").c_str()) != 0) {
      std::fprintf(stderr, "wc -l failed\n");
      return 1;
    }
    wc_wall.push_back(seconds_since(w0));
    wc_cpu.push_back(children_cpu_seconds() - c0);
  }
  std::size_t nodes = 0, others = 0;
  std::vector<double> read_wall, read_cpu;
  for (int round = 0; round < rounds; ++round) {
    const double c0 = own_cpu_seconds();
    t0 = clock_type::now();
    nodes = others = 0;
    std::ifstream is;
    is.rdbuf()->pubsetbuf(buf.data(), static_cast<std::streamsize>(buf.size()));
    is.open(file, std::ios::binary);
    tulk::swc_input in(is);
    while (in.read()) {
      if (in.kind() == tulk::swc_input::tags::node)
        ++nodes;
      else
        ++others;
    }
    if (!in.at_eof() || nodes != n) {
      std::fprintf(stderr, "read failed: %s\n", in.error().c_str());
      return 1;
    }
    read_wall.push_back(seconds_since(t0));
    read_cpu.push_back(own_cpu_seconds() - c0);
  }
  const figures rw(read_wall), rc(read_cpu), ww(wc_wall), wcpu(wc_cpu);
  report("read", bytes, nodes, rw.best);
  report("wc -l", bytes, nodes, ww.best);
  std::printf("       %d rounds each      best    median (s)\n", rounds);
  std::printf("       read, wall         %.4f  %.4f\n", rw.best, rw.median);
  std::printf("       read, CPU          %.4f  %.4f\n", rc.best, rc.median);
  std::printf("       wc -l, wall        %.4f  %.4f\n", ww.best, ww.median);
  std::printf("       wc -l, CPU         %.4f  %.4f  (with its shell)\n", wcpu.best, wcpu.median);
  std::printf("       read takes %.1f times wc -l (best), %.1f (median), wall\n", rw.best / ww.best, rw.median / ww.median);
  std::printf("       (%zu further records)\n", others);
  std::filesystem::remove(file);
  return 0;
}
