// Re-tiling a big striped slice: tiff_to_tile_safe (in memory, then one
// synced write) of a 30000 x 20000 8-bit slice in strips of 16 rows, beside
// tiffcp -t -w 1024 -l 1024 -p separate of the same file. Prints the time,
// the peak RSS of each (ours: this process's growth past the fixture; the
// tool: its own), and the ratio.
//
//   bench_convert_retile_bench [width height]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "convert/tifftiled.hh"
#include "tiff-fixture.hh"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

long peak_kb(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  convert_test::tiff_params params;
  params.width = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 30000;
  params.height = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 20000;
  params.rows_per_strip = 16;
  params.big = true;
  const fs::path dir = fs::temp_directory_path() / ("tulk-retile-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string src = (dir / "slice.tif").string();
  convert_test::write_tiff(src, params);
  const double mb = double(params.width) * params.height / 1e6;
  std::printf("%ux%u 8-bit striped slice (%.0f MB)\n", params.width, params.height, mb);

  const long before = peak_kb(RUSAGE_SELF);
  // "rm": read, not map, as the engine opens slices; a mapping would count
  // the whole source file in the RSS.
  tulk::convert::Tiff in(src.c_str(), "rm");
  const auto t0 = clock_type::now();
  const bool ok = tulk::convert::tiff_to_tile_safe(in.tif, dir / "ours.tif", {0, 0}, {}, nullptr);
  const double ours = seconds_since(t0);
  const long ours_kb = peak_kb(RUSAGE_SELF) - before;

  const std::string cmd = "tiffcp -m 0 -8 -t -w 1024 -l 1024 -p separate " + src + " " + (dir / "tiffcp.tif").string();
  const auto t1 = clock_type::now();
  const int rc = std::system(cmd.c_str());
  const double ref = seconds_since(t1);
  std::printf("%-10s %8s %10s %12s\n", "", "seconds", "MB/s", "peak RSS MB");
  std::printf("%-10s %8.2f %10.0f %12.0f %s\n", "ours", ours, mb / ours, ours_kb / 1024.0, ok ? "" : "(failed)");
  std::printf("%-10s %8.2f %10.0f %12.0f %s\n", "tiffcp", ref, mb / ref, peak_kb(RUSAGE_CHILDREN) / 1024.0,
              rc == 0 ? "" : "(failed)");
  std::printf("ratio ours/tiffcp: %.2f\n", ours / ref);
  fs::remove_all(dir);
  return 0;
}
