// Cube builder latency from build() to the Output, for 2 x 2 x 2 and
// 3 x 3 x 3 blocks of 256 x 256 x depth WebM cubes (lossless vpxenc, 8-bit
// and 12-bit "Tulk16to12") served by a local HTTPS peer over loopback:
// cold (every file transferred) and cached (files in the download cache,
// decoded again). Beside it the floor: vpxdec --threads=1 of the same file,
// times the number of cubes. Prints voxels/s and the peak RSS at the end.
//
//   bench_corelib_cube_builder_bench [depth]
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "corelib/cube-builder.hh"
#include "cube_loader_fixtures.hh"
#include "testutil/https-peer.hh"
#include "testutil/temp-dir.hh"
#include "testutil/test-ca.hh"
#include "testutil/tls-loopback.hh"

namespace fx = cube_fixtures;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct encoded {
  std::string bytes;
  double vpxdec = 0;  // seconds, best of 3
};

encoded encode(unsigned depth, unsigned bits) {
  tulk_test::TempDir dir("tulk-builder-bench");
  const auto p = dir.path() / "c.webm";
  fx::vpxenc(p, fx::make_volume(256, 256, depth, bits, 3));
  if (bits > 8) fx::add_16to12_tag(p);
  std::ifstream in(p, std::ios::binary);
  encoded e{{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, 1e9};
  for (int r = 0; r < 3; r++) {
    auto t0 = clock_type::now();
    fx::run_ok("vpxdec", {"--rawvideo", "-o", "/dev/null", "--threads=1", p.string()});
    e.vpxdec = std::min(e.vpxdec, seconds_since(t0));
  }
  return e;
}

// Seconds from build() to the block's Output; 0 on a failure.
double load_block(boost::asio::io_context& io, boost::asio::thread_pool& pool, const tulk::cube_info& info,
                  unsigned n) {
  auto b = std::make_shared<tulk::cube_builder>(io.get_executor(), pool);
  bool done = false, ok = false;
  std::function<void(const std::error_code&, int)> on_event = [&](const std::error_code&, int progress) {
    for (auto o = b->get(); o.cube || !o.url.empty(); o = b->get()) ok = static_cast<bool>(o.cube);
    if (progress == 1001)
      done = true;
    else
      b->async_wait(on_event);
  };
  b->async_wait(on_event);
  const double c = info.cube_sizes[0];
  const auto t0 = clock_type::now();
  b->build(0, info, {c * n / 2, c * n / 2, info.cube_sizes[2] * n / 2.0}, n == 3, nullptr, false);
  if (!tulk_test::run_until(io, [&] { return done; }, std::chrono::seconds(300))) return 0;
  const double t = seconds_since(t0);
  return ok ? t : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned depth = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 128;
  tulk_test::TestCA ca;
  ca.trust();
  const encoded cubes[2] = {encode(depth, 8), encode(depth, 12)};
  // Any c_*.webm under /8/ or /12/ (with a run prefix) is that depth's cube.
  tulk_test::https_peer peer(ca.server(), [&](const tulk_test::http_seen& r) {
    const bool twelve = r.target.find("/12/") != std::string::npos;
    return tulk_test::http_answer::ok(cubes[twelve ? 1 : 0].bytes);
  });
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);

  std::printf("%-22s %10s %12s %12s %8s\n", "block", "ms", "Mvoxel/s", "vpxdec ms", "ratio");
  int run = 0;
  for (unsigned bits : {8u, 12u})
    for (unsigned n : {2u, 3u}) {
      tulk::cube_info info;
      info.sizes = {256 * n, 256 * n, depth * n};
      info.cube_sizes = {256, 256, depth};
      info.location = peer.url("/r" + std::to_string(run++) + "/" + std::to_string(bits) + "/c_<u$x>_<u$y>_<u$z>.webm");
      info.is_pattern = true;
      const double voxels = 256.0 * 256 * depth * n * n * n;
      const double floor = cubes[bits > 8].vpxdec * n * n * n;
      for (const char* kind : {"cold", "cached"}) {
        const double t = load_block(io, pool, info, n);
        char name[64];
        std::snprintf(name, sizeof name, "%u-bit %ux%ux%u %s", bits, n, n, n, kind);
        if (t == 0) {
          std::printf("%-22s failed\n", name);
          continue;
        }
        std::printf("%-22s %10.1f %12.1f %12.1f %8.2f\n", name, t * 1e3, voxels / t / 1e6, floor * 1e3, t / floor);
      }
    }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024);
  return 0;
}
