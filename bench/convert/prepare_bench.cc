// The preparation of a stack and the downsample accumulator against their
// floors:
// - preparation of N uint16 slices (time, bytes read) with one job and
//   one job per core, beside `cat` of the same files;
// - update throughput from 1 and all cores, on distinct downsampled slices
//   and on one, beside memcpy of the same tiles;
// - writecache in place (one slice changed) beside a full write.
//
//   bench_convert_prepare_bench [slices [size]]     (default 200 4096)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "convert/downsample.hh"
#include "convert/prepare.hh"
#include "tiff-fixture.hh"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using tulk::convert::dshelper;

// Measures preparing a stack of TIFF slices, feeding tiles to the downsample accumulator, and
// rewriting its cache file, each beside a simpler operation on similar data. main runs the three
// parts in turn; the first and last share a temporary directory, while the update part stays in
// memory. Each part prints its own figures, so nothing is passed from one to the next. An
// exception from any part ends the run with status 1 after the directory is removed.
double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Bytes this process has read so far (read(2) and friends).
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t v = 0;
  // The file holds pairs such as "rchar: 1234", which the two extractions split at white space. If
  // it cannot be opened the loop does not start and the result is 0.
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

void bench_prepare(const fs::path& dir, unsigned slices, std::uint32_t size) {
  convert_test::tiff_params t{.width = size, .height = size, .bps = 16, .rows_per_strip = 64};
  std::vector<std::string> files;
  for (unsigned i = 0; i < slices; ++i) {
    files.push_back((dir / ("s" + std::to_string(i) + ".tif")).string());
    // Only the first slice is generated and the rest are copies, so the size of one file times the
    // count gives the total on disk.
    if (i == 0) convert_test::write_tiff(files[0], t);
    else fs::copy_file(files[0], files[i]);
  }
  std::string cat = "cat";
  for (const auto& f : files) cat += " " + f;
  cat += " > /dev/null";
  auto t0 = clock_type::now();
  if (std::system(cat.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
  const double floor = seconds_since(t0);
  const double mb = static_cast<double>(fs::file_size(files[0])) * slices / 1e6;
  std::printf("prepare %u slices of %ux%u uint16 (%.0f MB on disk); floor cat %.3f s\n", slices, size, size, mb,
              floor);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned jobs : {1u, cores}) {
    tulk::convert::prepare_helper p;
    // The counter runs for the life of the process, so the reads of this pass are the difference
    // from r0.
    const auto r0 = bytes_read();
    t0 = clock_type::now();
    p.scan_files(files, 1, 1, 1, jobs, 0.003);
    const double scan = seconds_since(t0);
    // The cube size is derived from the extents in p, so it follows the scan and is stored before
    // write_state runs. The printed "files" time, s - scan, covers this choice, the directory and
    // the writing.
    const auto cube = tulk::convert::auto_cube_size(p.nx, p.ny, p.nz, {1, 1, 1});
    p.cx = cube[0], p.cy = cube[1], p.cz = cube[2];
    fs::create_directories(dir / ("wd" + std::to_string(jobs)));
    p.write_state(dir / ("wd" + std::to_string(jobs)), 1, 1, 1);
    const double s = seconds_since(t0);
    std::printf("  --jobs %2u: %.3f s (scan %.3f s, files %.3f s), %.1f MB read, %.2f x cat's time\n", jobs, s,
                scan, s - scan, (bytes_read() - r0) / 1e6, s / floor);
  }
}

void bench_update(std::uint32_t size) {
  constexpr std::uint32_t tile = 256;
  const std::vector<std::uint16_t> data(std::size_t{tile} * tile, 1234);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::uint32_t per = size / tile;
  std::printf("update: %ux%u uint16 slices, %ux%u tiles, factors 4:4:1\n", size, size, tile, tile);
  for (unsigned threads : {1u, cores})
    for (bool one : {false, true}) {
      auto acc = dshelper::create_u16();
      constexpr unsigned reps = 4;
      // Distinct mode needs threads * reps slices: with 8 threads there are 32, and thread 3 fills
      // 12 to 15. In the one-slice mode the threads share slices 0 to 3.
      acc->set_geometry({.nx = size, .ny = size, .nz = threads * reps, .spp = 1, .dx = 4, .dy = 4, .dz = 1});
      std::vector<std::thread> th;
      const auto t0 = clock_type::now();
      // In the one-slice mode thread i starts at tile row i and steps by the thread count, so no
      // two threads write the same tile: of 16 rows, thread 1 of 4 takes 1, 5, 9 and 13. i is
      // captured by value because the loop changes it while the threads run.
      for (unsigned i = 0; i < threads; ++i)
        th.emplace_back([&, i] {
          // One slice at a time: the threads share it, each its own tile rows.
          for (unsigned rep = 0; rep < reps; ++rep)
            for (std::uint32_t ty = one ? i : 0; ty < per; ty += one ? threads : 1)
              for (std::uint32_t tx = 0; tx < per; ++tx)
                acc->update(one ? rep : i * reps + rep, tx * tile, ty * tile, tile, tile, data.data());
        });
      for (auto& x : th) x.join();
      const double s = seconds_since(t0);
      // Distinct mode handles reps slices per thread, the shared mode reps slices in total. At
      // size 4096 the latter is 4096 * 4096 * 4, about 67.1 million voxels.
      const double voxels = static_cast<double>(size) * size * reps * (one ? 1 : threads);
      // Floor: the same bytes copied once by as many threads.
      std::vector<std::vector<std::uint16_t>> dst(threads, std::vector<std::uint16_t>(data.size()));
      th.clear();
      const auto f0 = clock_type::now();
      for (unsigned i = 0; i < threads; ++i)
        th.emplace_back([&, i] {
          // The voxel count is turned into tiles and split among the threads: 67108864 / 65536 / 4
          // gives 256 copies each. Every thread has its own destination, so the copies do not
          // write to shared memory.
          const std::uint64_t n = static_cast<std::uint64_t>(voxels) / (tile * tile) / threads;
          for (std::uint64_t k = 0; k < n; ++k) std::memcpy(dst[i].data(), data.data(), data.size() * 2);
        });
      for (auto& x : th) x.join();
      const double fs_ = seconds_since(f0);
      std::printf("  %2u thread(s), %s: %.0f Mvoxel/s (memcpy %.0f Mvoxel/s, ratio %.2f)\n", threads,
                  one ? "one slice    " : "distinct slices", voxels / s / 1e6, voxels / fs_ / 1e6, s / fs_);
    }
}

void bench_writecache(const fs::path& dir) {
  constexpr std::uint32_t n = 2048, depth = 100;  // 512 x 512 downsampled planes
  auto acc = dshelper::create_u16();
  acc->set_geometry({.nx = n, .ny = n, .nz = depth, .spp = 1, .dx = 4, .dy = 4, .dz = 1});
  const std::vector<std::uint16_t> data(std::size_t{n} * 64, 7);
  // Each slice receives a strip of 64 full-resolution rows, which is 16 rows after the reduction
  // by 4, so the first write has updates in all 100 slices.
  for (std::uint32_t z = 0; z < depth; ++z) acc->update(z, 0, 0, n, 64, data.data());
  const fs::path path = dir / "downsample";
  auto t0 = clock_type::now();
  acc->writecache(path, true);
  const double full = seconds_since(t0);
  // Only slice 50 changes between the two writes, in rows 64 to 127, which the loop above left
  // alone. The in-place write needs the file that the full write has just made, so the order
  // matters.
  acc->update(depth / 2, 0, 64, n, 64, data.data());
  t0 = clock_type::now();
  acc->writecache(path, false);
  const double in_place = seconds_since(t0);
  std::printf("writecache of %u slices (%.0f MB): full %.3f s, in place (one slice changed) %.4f s, ratio %.1f\n",
              depth, static_cast<double>(fs::file_size(path)) / 1e6, full, in_place, full / in_place);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned slices = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 200;
  const std::uint32_t size = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 4096;
  const fs::path dir = fs::temp_directory_path() / ("prepare-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  try {
    bench_prepare(dir, slices, size);
    bench_update(size);
    bench_writecache(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
