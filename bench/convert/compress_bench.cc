// The cube encoder against vpxenc. A 512 x 512 x 64 uint16 block (smooth
// structure plus noise, like a microscope stack) is encoded with
// convert_webm at cq 6 and 24, 1 and 2 passes, 1 and 4 threads; vpxenc
// encodes the same 12-bit frames (already mapped) with the same settings
// from a raw file. Prints MB/s of source voxels and our time / vpxenc's.
//
//   bench_convert_compress_bench [depth]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "convert/cube-encode.hh"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Times one synthetic volume through convert_webm and through the vpxenc program for eight
// combinations of quality, passes and threads. main builds the volume once, and write_raw stores
// its mapped frames in a temporary directory for vpxenc to read. Each round then encodes a fresh
// in-memory copy, runs vpxenc on the stored file and prints both speeds with the time ratio. The
// raw file has to exist before the first round, and the directory is removed after the last.
double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The generator has a fixed seed, so every run with the same sizes encodes the same voxels and
// results can be compared. x varies fastest, then y, then z.
std::vector<std::uint16_t> make_block(std::uint32_t w, std::uint32_t h, std::uint32_t d) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 150);
  std::vector<std::uint16_t> v(std::size_t{w} * h * d);
  for (std::uint32_t z = 0; z < d; ++z)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const double s = 3000 + 2500 * std::sin(x * 0.05 + z * 0.1) * std::cos(y * 0.03) + noise(rng);
        // The clamp comes before the cast because converting a double outside the uint16 range is
        // undefined. Without noise s stays within 500 to 5500, so it seldom acts.
        v[(std::size_t{z} * h + y) * w + x] = static_cast<std::uint16_t>(std::clamp(s, 0.0, 65535.0));
      }
  return v;
}

// The raw I420 16-bit frames vpxenc reads: mapped luma, neutral chroma.
void write_raw(const fs::path& p, const std::vector<std::uint16_t>& block, std::uint32_t w, std::uint32_t h,
               std::uint32_t d) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  // 2048 is the middle of the 12-bit range. Both half-size planes sit in one buffer, rounded up
  // for odd sizes: 512 x 512 luma gives 2 x 256 x 256 = 131072 samples, the same for every frame.
  const std::vector<std::uint16_t> chroma(std::size_t{(w + 1) / 2} * ((h + 1) / 2) * 2, 2048);
  for (std::uint32_t z = 0; z < d; ++z) {
    // Mapping works on a copy of the slice, so the caller's block keeps the unmapped values that
    // convert_webm is given.
    std::vector<std::uint16_t> luma(block.begin() + std::size_t{z} * w * h, block.begin() + std::size_t{z + 1} * w * h);
    for (auto& s : luma) s = tulk::convert::enc16(s);
    std::fwrite(luma.data(), 2, luma.size(), f);
    std::fwrite(chroma.data(), 2, chroma.size(), f);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t w = 512, h = 512, d = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 64;
  const auto source = make_block(w, h, d);
  const double mb = source.size() * 2 / 1e6;
  const fs::path dir = fs::temp_directory_path() / ("tulk-compress-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_raw(dir / "frames.yuv", source, w, h, d);
  std::printf("%ux%ux%u uint16 (%.1f MB)\n", w, h, d, mb);
  std::printf("%-22s %10s %10s %10s %8s %10s\n", "settings", "ours MB/s", "vpxenc MB/s", "ours kB", "ratio", "");
  for (unsigned cq : {6u, 24u})
    for (unsigned passes : {1u, 2u})
      for (unsigned threads : {1u, 4u}) {
        tulk::convert::cube_enc_opts o;
        o.cq_level = cq;
        o.passes = passes;
        o.threads = threads;
        // convert_webm gets a mutable pointer, so each round hands it a new copy; the copy is made
        // before the clock starts.
        auto block = source;
        const auto t0 = clock_type::now();
        const tulk::mem_file f = tulk::convert::convert_webm(block.data(), w, h, d, o);
        const double ours = seconds_since(t0);
        // The frame size is spelled out here and must agree with w and h above, as a raw file
        // carries no dimensions.
        const std::string cmd = "vpxenc --quiet --codec=vp9 --profile=2 --bit-depth=12 --input-bit-depth=12 --i420 " +
                                std::string("--width=512 --height=512 --timebase=50/1000 --end-usage=q --good ") +
                                "--cq-level=" + std::to_string(cq) + " --cpu-used=-9 --tune=psnr --frame-parallel=1 " +
                                "--drop-frame=0 --kf-min-dist=0 --kf-max-dist=0 --threads=" + std::to_string(threads) +
                                " --passes=" + std::to_string(passes) + " -o " + (dir / "v.webm").string() + " " +
                                (dir / "frames.yuv").string() + " 2>/dev/null";
        const auto t1 = clock_type::now();
        // The time includes starting the process and reading and writing files, which the
        // in-memory call does not have.
        const int rc = std::system(cmd.c_str());
        const double ref = seconds_since(t1);
        char name[64];
        std::snprintf(name, sizeof name, "cq %u, %u pass, %u thr", cq, passes, threads);
        std::printf("%-22s %10.1f %10.1f %10.1f %8.2f %s\n", name, mb / ours, rc == 0 ? mb / ref : 0.0,
                    f.length() / 1e3, ours / ref, rc == 0 ? "" : "(vpxenc failed)");
      }
  fs::remove_all(dir);
  return 0;
}
