// Image cube throughput: NRRD write and read of a 512 x 512 x 256 u16
// volume (128 MiB), raw and gzip, against teem-unu saving the same volume
// (read + write, raw and gzip level 4); and V3D packed decoding against a
// memcpy of the same bytes. Rates are MB/s (10^6 voxel bytes per second).
//
//   bench_corelib_cube_bench [directory] [depth]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corelib/cube-loader.hh"
#include "corelib/cube.hh"
#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"

namespace {

using clock_type = std::chrono::steady_clock;

// Measures how fast a volume of 16-bit voxels is written and read as NRRD, raw and gzip, and how
// fast a packed V3D stream is decoded from memory. main makes one synthetic volume and a second
// cube of the same shape that receives each load, and compares the two before it prints a rate. If
// teem-unu is installed, it converts the NRRD file just written as a reference. The packed input
// is built here by pack16, outside the timed part, and a memcpy of the volume gives the upper
// bound for decoding.
double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double rate(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / secs / 1e6; }

// Smooth structures over a dim background with a little noise, like a
// microscope stack: plateaus and slow ramps for the packed codes, enough
// entropy that gzip has work to do.
tulk::cube make_volume(std::array<std::uint32_t, 3> s) {
  tulk::cube c(tulk::cube_type::u16, s);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint32_t k = 0; k < s[2]; k++)
    for (std::uint32_t j = 0; j < s[1]; j++) {
      // Rows are located through the strides, not by multiplying sizes, so the code does not
      // assume that they lie back to back.
      auto* row = reinterpret_cast<std::uint16_t*>(c.data() + k * c.zstride() + j * c.ystride());
      for (std::uint32_t i = 0; i < s[0]; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // A bump repeats every 97 voxels in x and 61 in y: 1200 at its centre, i = 48 and j = 30,
        // falling to a background of 300. It does not depend on k, so slices differ only in the
        // noise of 0 to 3 added below.
        double v = 300 + 900 * std::exp(-((i % 97 - 48.0) * (i % 97 - 48.0) + (j % 61 - 30.0) * (j % 61 - 30.0)) / 200);
        row[i] = static_cast<std::uint16_t>(v + (x & 3));
      }
    }
  return c;
}

// Packed V3D codes of 16-bit voxels: repeats, 3-bit difference runs and
// literals.
std::string pack16(const std::uint16_t* v, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  // Minus one means that no voxel has been coded yet. Differences need a predecessor, so the
  // stream cannot open with a difference run.
  long prev = -1;
  auto put16 = [&](std::uint16_t x) {
    out += static_cast<char>(x & 0xff);
    out += static_cast<char>(x >> 8);
  };
  while (i < n) {
    std::size_t rep = 1;
    while (i + rep < n && v[i + rep] == v[i] && rep < 33) rep++;
    std::size_t diffs = 0;
    // Each voxel is compared with the one before it, not with the start of the run, so a slow ramp
    // can fill all 64 places. A step has to lie between -3 and 4 to fit three bits.
    if (prev >= 0)
      for (long p = prev; i + diffs < n && diffs < 64 && v[i + diffs] - p >= -3 && v[i + diffs] - p <= 4; diffs++)
        p = v[i + diffs];
    // Repeats are tried first. Lengths 2 to 33 give the codes 224 to 255, followed by the value,
    // so a run takes three bytes whatever its length.
    if (rep >= 2) {
      out += static_cast<char>(222 + rep);
      put16(v[i]);
      prev = v[i];
      i += rep;
    } else if (diffs >= 3) {
      // Lengths 3 to 64 give the codes 34 to 95. The payload is rounded up to whole bytes: 3
      // differences are 9 bits and take 2 bytes.
      out += static_cast<char>(31 + diffs);
      std::string payload((3 * diffs + 7) / 8, '\0');
      long p = prev;
      for (std::size_t k = 0; k < diffs; k++) {
        long d = v[i + k] - p;
        // Steps 0 to 4 are stored as they are, and -1, -2 and -3 become 5, 6 and 7.
        unsigned f = d >= 0 ? static_cast<unsigned>(d) : static_cast<unsigned>(4 - d);
        // The highest bit goes first and a code may straddle bytes: the third one, k = 2, fills
        // bits 6 and 7 of the first byte and the top bit of the second.
        for (unsigned b = 0; b < 3; b++)
          if (f >> (2 - b) & 1) payload[(3 * k + b) / 8] |= static_cast<char>(0x80 >> ((3 * k + b) % 8));
        p = v[i + k];
      }
      out += payload;
      prev = v[i + diffs - 1];
      i += diffs;
    } else {
      // Literals use the codes 0 to 31 for 1 to 32 voxels. They take whatever comes next without
      // looking for runs inside, and since m is at least 1 the loop always advances.
      std::size_t m = std::min<std::size_t>(32, n - i);
      out += static_cast<char>(m - 1);
      for (std::size_t k = 0; k < m; k++) put16(v[i + k]);
      prev = v[i + m - 1];
      i += m;
    }
  }
  return out;
}

double write_nrrd(const tulk::cube& c, const std::string& path, bool gzip) {
  auto t0 = clock_type::now();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  tulk::nrrd_output out(f, gzip);
  out.finish(c);
  // Closing before the clock is read makes the stream hand its buffered bytes to the system within
  // the measured time.
  f.close();
  return seconds_since(t0);
}

double read_nrrd(const std::string& path, tulk::cube& into) {
  auto t0 = clock_type::now();
  auto sb = tulk::make_streambuf(path.c_str());
  auto loader = tulk::make_cube_loader(path, *sb);
  loader->load(into.data(), static_cast<std::int64_t>(into.ystride()), static_cast<std::int64_t>(into.zstride()));
  return seconds_since(t0);
}

// Seconds of one run of a command; negative when it failed.
double time_command(const std::string& cmd) {
  auto t0 = clock_type::now();
  int rc = std::system(cmd.c_str());
  double s = seconds_since(t0);
  return rc == 0 ? s : -1;
}

// Whole slices are compared by stride, which requires both cubes to have the same type and sizes,
// as the two in main do.
bool same_voxels(const tulk::cube& a, const tulk::cube& b) {
  return std::memcmp(a.data(), b.data(), a.zstride() * a.sizes()[2]) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const std::uint32_t depth = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 256;
  const std::array<std::uint32_t, 3> sizes{512, 512, depth};
  const std::uint64_t bytes = std::uint64_t{2} * sizes[0] * sizes[1] * sizes[2];
  const std::string base = (dir / ("tulk-cube-bench-" + std::to_string(::getpid()))).string();
  std::printf("cube bench: %ux%ux%u u16 (%.1f MB) in %s\n", sizes[0], sizes[1], sizes[2], bytes / 1e6, dir.c_str());

  tulk::cube vol = make_volume(sizes);
  tulk::cube back(tulk::cube_type::u16, sizes);
  const bool have_unu = std::system("command -v teem-unu >/dev/null 2>&1") == 0;
  for (bool gzip : {false, true}) {
    const char* enc = gzip ? "gzip" : "raw";
    const std::string ours = base + "-" + enc + ".nrrd", theirs = base + "-" + enc + "-unu.nrrd";
    double w = write_nrrd(vol, ours, gzip);
    double r = read_nrrd(ours, back);
    if (!same_voxels(vol, back)) {
      std::fprintf(stderr, "%s: read back other voxels\n", enc);
      return 1;
    }
    std::printf("nrrd %-4s write %8.1f MB/s  read %8.1f MB/s  (file %.1f MB)\n", enc, rate(bytes, w), rate(bytes, r),
                std::filesystem::file_size(ours) / 1e6);
    if (have_unu) {
      // The tool reads our file and writes its own, so its time is set against the sum of our
      // write and read. A speed ratio above 1 means that ours took less time.
      double t = time_command("teem-unu save -f nrrd -e " + std::string(gzip ? "gzip:4" : "raw") + " -i " + ours +
                              " -o " + theirs);
      if (t > 0)
        std::printf("  teem-unu save (read + write) %8.1f MB/s; ours read + write %8.1f MB/s: speed ratio %.2f\n",
                    rate(bytes, t), rate(bytes, w + r), t / (w + r));
    }
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
  }
  if (!have_unu) std::printf("  (teem-unu not found: no reference figures; scripts/install-deps --bench)\n");

  // V3D packed, decoded from memory.
  std::string file = std::string("v3d_volume_pkbitdf_encodL\x02\x00", 27);
  // The three sizes and a final 1 follow as 32-bit numbers, lowest byte first: 512 becomes the
  // bytes 0, 2, 0, 0.
  for (std::uint32_t v : {sizes[0], sizes[1], sizes[2], 1u})
    for (int b = 0; b < 4; b++) file += static_cast<char>(v >> (8 * b));
  // pack16 wants one unbroken array, so the rows are copied together without any stride gaps, and
  // a run may cross from one row into the next.
  std::vector<std::uint16_t> packed_in(bytes / 2);
  for (std::uint32_t k = 0; k < sizes[2]; k++)
    for (std::uint32_t j = 0; j < sizes[1]; j++)
      std::memcpy(packed_in.data() + (std::size_t{k} * sizes[1] + j) * sizes[0], vol.data() + k * vol.zstride() + j * vol.ystride(),
                  std::size_t{2} * sizes[0]);
  file += pack16(packed_in.data(), packed_in.size());
  tulk::mutable_mem_file mf(false);
  mf.append(file);
  tulk::mem_file frozen(std::move(mf));
  // Creating the stream buffer and the loader counts as decoding time; packing the data does not.
  auto t0 = clock_type::now();
  auto sb = tulk::make_streambuf(tulk::mem_file(frozen));
  auto loader = tulk::make_cube_loader("v.v3dpbd", *sb);
  loader->load(back.data(), static_cast<std::int64_t>(back.ystride()), static_cast<std::int64_t>(back.zstride()));
  double d = seconds_since(t0);
  // This check has to come before the memcpy below, which overwrites the decoded voxels with the
  // originals.
  if (!same_voxels(vol, back)) {
    std::fprintf(stderr, "v3dpbd: decoded other voxels\n");
    return 1;
  }
  t0 = clock_type::now();
  std::memcpy(back.data(), vol.data(), vol.zstride() * sizes[2]);
  double m = seconds_since(t0);
  std::printf("v3dpbd decode %8.1f MB/s (packed %.1f MB); memcpy %8.1f MB/s: decode/memcpy %.3f\n", rate(bytes, d),
              file.size() / 1e6, rate(bytes, m), m / d);
  return 0;
}
