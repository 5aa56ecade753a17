// Cube loader throughput on 256 x 256 x 128 cubes made in the run:
// - WebM/VP9 8-bit and 12-bit (vpxenc, lossless): WebmLoader against
//   `vpxdec --rawvideo -o /dev/null --threads=1` on the same file;
// - TIFF 16-bit, striped and 16 x 16 tiled (libtiff): MB/s of voxels,
//   against memcpy of the same bytes;
// - HEVC 12-bit monochrome (x265, lossless): voxels/s, against memcpy.
// Each figure is the best of three runs; loads go from in-memory files.
//
//   bench_corelib_cube_loader_bench [depth]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corelib/cube-loader.hh"
#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"
#include "cube_loader_fixtures.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/temp-dir.hh"

namespace fx = cube_fixtures;

namespace {

using clock_type = std::chrono::steady_clock;

double best_of_3(const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = clock_type::now();
    f();
    best = std::min(best, std::chrono::duration<double>(clock_type::now() - t0).count());
  }
  return best;
}

// Opens, probes and loads the file from memory into a fresh cube.
void load(const std::string& name, const std::string& bytes) {
  auto file = tulk::make_streambuf(tulk_test::file_of(bytes));
  auto loader = tulk::make_cube_loader(name, *file);
  if (!loader || !loader->valid()) {
    std::fprintf(stderr, "%s: not loadable\n", name.c_str());
    std::exit(1);
  }
  const auto s = loader->sizes();
  tulk::cube c(loader->type(), {std::uint32_t(s[0]), std::uint32_t(s[1]), std::uint32_t(s[2])});
  loader->load(c.data(), static_cast<std::int64_t>(c.ystride()), static_cast<std::int64_t>(c.zstride()));
}

double memcpy_secs(std::size_t bytes) {
  std::vector<char> a(bytes, 1), b(bytes);
  return best_of_3([&] { std::memcpy(b.data(), a.data(), bytes); });
}

void line(const char* what, double voxels, double bytes, double secs, const char* floor, double floor_secs) {
  std::printf("%-22s %8.1f Mvoxel/s %8.1f MB/s  (%.3f s)   %-10s %.3f s   ratio %.2f\n", what, voxels / secs / 1e6,
              bytes / secs / 1e6, secs, floor, floor_secs, secs / floor_secs);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned w = 256, h = 256, d = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 128;
  const double voxels = double(w) * h * d;
  tulk_test::TempDir dir{"tulk-cube-bench"};

  for (unsigned bits : {8u, 12u}) {
    const auto p = dir / ("c" + std::to_string(bits) + ".webm");
    fx::vpxenc(p, fx::make_volume(w, h, d, bits));
    const std::string bytes = tulk_test::read_file(p);
    const double ours = best_of_3([&] { load("c.webm", bytes); });
    const double ref = best_of_3([&] { fx::run_ok("vpxdec", {"--rawvideo", "-o", "/dev/null", "--threads=1", p.string()}); });
    line(bits == 8 ? "WebM 8-bit" : "WebM 12-bit", voxels, voxels * (bits == 8 ? 1 : 2), ours, "vpxdec", ref);
  }

  const double copy = memcpy_secs(static_cast<std::size_t>(voxels * 2));
  for (unsigned tile : {0u, 16u}) {
    std::vector<fx::tiff_page> pages;
    for (unsigned z = 0; z < d; ++z) {
      auto pg = fx::make_page(w, h, 16, z);
      pg.tile = tile;
      pg.rows_per_strip = tile ? 0 : 16;
      pages.push_back(std::move(pg));
    }
    const auto p = dir / "c.tif";
    fx::write_tiff(p, pages);
    const std::string bytes = tulk_test::read_file(p);
    const double ours = best_of_3([&] { load("c.tif", bytes); });
    line(tile ? "TIFF 16-bit tiled" : "TIFF 16-bit striped", voxels, voxels * 2, ours, "memcpy", copy);
  }

  fx::write_luma(dir / "c.raw", fx::make_volume(w, h, d, 12));
  fx::run_ok("x265", {"--input", (dir / "c.raw").string(), "--input-res", "256x256", "--fps", "25", "--input-csp",
                      "i400", "--input-depth", "12", "--output-depth", "12", "--lossless", "--no-progress",
                      "--log-level", "error", "-o", (dir / "c.hevc").string()});
  const std::string hevc = tulk_test::read_file(dir / "c.hevc");
  const double ours = best_of_3([&] { load("c.hevc", hevc); });
  line("HEVC 12-bit", voxels, voxels * 2, ours, "memcpy", copy);
  return 0;
}
