// Truncated and bit-flipped copies of WebM, TIFF and HEVC fixtures, one in
// eight from disk, the rest from memory: every copy ends with a cube, an
// error or an invalid loader, never a crash.
// TULK_CUBE_FUZZ sets the copies per fixture and kind (default 60, for the
// suite; the sanitizer runs use 10000), TULK_CUBE_FUZZ_SEED the damage.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "cube_loader_fixtures.hh"
#include "testutil/temp-dir.hh"

namespace fx = cube_fixtures;

// Damaged sizes may ask for more memory than there is: in sanitizer builds
// that is a failed allocation (an error for the file), not an abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct fixture {
  std::string name;
  std::string bytes;
};

std::vector<fixture> make_fixtures(const tulk_test::TempDir& dir) {
  std::vector<fixture> out;
  fx::vpxenc(dir / "f8.webm", fx::make_volume(32, 16, 3, 8));
  out.push_back({"f8.webm", tulk_test::read_file(dir / "f8.webm")});
  fx::vpxenc(dir / "f12.webm", fx::make_volume(24, 16, 2, 12));
  fx::add_16to12_tag(dir / "f12.webm");
  out.push_back({"f12.webm", tulk_test::read_file(dir / "f12.webm")});

  auto strips = fx::make_page(37, 23, 8);
  strips.rows_per_strip = 5;
  fx::write_tiff(dir / "s.tif", {strips, strips});
  out.push_back({"s.tif", tulk_test::read_file(dir / "s.tif")});
  auto tiles = fx::make_page(37, 23, 16);
  tiles.tile = 16;
  tiles.compression = 8;
  fx::write_tiff(dir / "t.tiff", {tiles, tiles});
  out.push_back({"t.tiff", tulk_test::read_file(dir / "t.tiff")});

  fx::write_luma(dir / "h.raw", fx::make_volume(64, 64, 3, 12));
  fx::run_ok("x265", {"--input", (dir / "h.raw").string(), "--input-res", "64x64", "--fps", "25", "--input-csp",
                      "i400", "--input-depth", "12", "--output-depth", "12", "--lossless", "--bframes", "1",
                      "--no-progress", "--log-level", "error", "-o", (dir / "h.hevc").string()});
  out.push_back({"h.hevc", tulk_test::read_file(dir / "h.hevc")});
  return out;
}

struct outcome {
  std::size_t cubes = 0, errors = 0, invalid = 0;
};

// From memory, or from a file on disk, where seeks beyond the end succeed
// and reads come back short instead.
outcome try_copy(const std::string& name, const std::string& bytes, const fx::fs::path* on_disk = nullptr) {
  outcome o;
  try {
    if (on_disk) tulk_test::write_file(*on_disk / name, bytes);
    constexpr std::uint64_t limit = std::uint64_t{1} << 28;
    if (on_disk ? fx::load_file(*on_disk / name, limit) : fx::load_bytes(name, bytes, limit))
      ++o.cubes;
    else
      ++o.invalid;
  } catch (const std::exception&) {
    ++o.errors;
  }
  return o;
}

TEST(CubeLoaderFuzz, DamagedCopiesFailAlone) {
  const char* env = std::getenv("TULK_CUBE_FUZZ");
  const long count = env ? std::strtol(env, nullptr, 10) : 60;
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  tulk_test::TempDir dir{"tulk-cube-fuzz"};
  const auto fixtures = make_fixtures(dir);
  const char* seed = std::getenv("TULK_CUBE_FUZZ_SEED");
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 20261226);
  for (const auto& f : fixtures) {
    ASSERT_TRUE(fx::load_bytes(f.name, f.bytes)) << f.name;
    outcome cut, flipped;
    for (long i = 0; i < count; ++i) {
      const fx::fs::path* disk = i % 8 == 0 ? &dir.path() : nullptr;
      const auto o = try_copy(f.name, f.bytes.substr(0, rng() % f.bytes.size()), disk);
      cut.cubes += o.cubes, cut.errors += o.errors, cut.invalid += o.invalid;
      std::string copy = f.bytes;
      for (unsigned k = 0, n = 1 + rng() % 8; k < n; ++k) copy[rng() % copy.size()] ^= static_cast<char>(1 << (rng() % 8));
      const auto p = try_copy(f.name, copy, disk);
      flipped.cubes += p.cubes, flipped.errors += p.errors, flipped.invalid += p.invalid;
    }
    std::printf("%-9s truncated: %zu errors, %zu invalid, %zu cubes; flipped: %zu errors, %zu invalid, %zu cubes\n",
                f.name.c_str(), cut.errors, cut.invalid, cut.cubes, flipped.errors, flipped.invalid, flipped.cubes);
  }
}

}  // namespace
