// TileReader throughput by layout against libtiff's own decoding of the
// same tiles or strips (TIFFReadEncoded* into one buffer, no de-interleave
// or plane copy): the floor of any reader. 4096 x 4096 slices.
//
//   bench_convert_tile_reader_bench [size]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/loadtiff.hh"
#include "tiff-fixture.hh"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Decodes the same TIFF file once through TileReader and once through plain libtiff calls, and
// prints the speed of both for eight layouts. main lists the layouts, then for each one writes a
// fixture, opens it and passes the one handle first to read_libtiff and then to read_ours. Both
// functions time only their read loops, leaving buffer allocation out.
double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The reader is taken by value, so init works on a private copy. T has to suit the sample depth,
// which the caller sees to. One output buffer with room for all planes of a tile is reused for
// every position.
template <class T>
double read_ours(TIFF* tif, tulk::convert::TileReader tr) {
  tr.init<T>(tif);
  std::vector<std::uint8_t> scratch;
  std::vector<T> out(std::size_t{tr.spp} * tr.tileW * tr.tileH);
  const auto t0 = clock_type::now();
  for (std::uint32_t y = 0; y < tr.height; y += tr.tileH)
    for (std::uint32_t x = 0; x < tr.width; x += tr.tileW) tr.reader(tr, tif, scratch, x, y, out.data());
  return seconds_since(t0);
}

double read_libtiff(TIFF* tif) {
  const bool tiled = TIFFIsTiled(tif);
  const tmsize_t n = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(n));
  const auto t0 = clock_type::now();
  // With separate planes libtiff counts the tiles of each plane: a 4096 x 4096 RGB slice in 256 x
  // 256 tiles has 3 x 256 = 768, whereas the loop in read_ours makes 256 calls.
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (std::uint32_t i = 0; i < count; ++i)
    if (tiled)
      TIFFReadEncodedTile(tif, i, buf.data(), n);
    else
      TIFFReadEncodedStrip(tif, i, buf.data(), n);
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t size = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 4096;
  const fs::path dir = fs::temp_directory_path() / ("tulk-reader-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct layout {
    const char* name;
    convert_test::tiff_params params;
  };
  std::vector<layout> layouts;
  // Each layout starts from the same defaults, and f changes only what sets it apart.
  const auto add = [&](const char* name, auto f) {
    convert_test::tiff_params s;
    s.width = s.height = size;
    s.rows_per_strip = 16;
    f(s);
    layouts.push_back({name, s});
  };
  add("8-bit striped", [](auto&) {});
  add("16-bit striped", [](auto& s) { s.bps = 16; });
  add("8-bit tiled 256", [](auto& s) { s.tile_w = s.tile_h = 256; });
  add("16-bit tiled 512", [](auto& s) { s.bps = 16, s.tile_w = s.tile_h = 512; });
  add("RGB interleaved", [](auto& s) { s.spp = 3, s.photometric = 2; });
  add("RGB separate tiled", [](auto& s) { s.spp = 3, s.photometric = 2, s.separate = true, s.tile_w = s.tile_h = 256; });
  add("4-bit striped", [](auto& s) { s.bps = 4; });
  add("8-bit deflate", [](auto& s) { s.compression = 8; });
  std::printf("%ux%u slices\n%-20s %10s %12s %8s\n", size, size, "layout", "ours MB/s", "libtiff MB/s", "ratio");
  for (const layout& l : layouts) {
    const std::string path = (dir / "s.tif").string();
    // All layouts reuse one path, so the handle is closed at the end of a round before the next
    // fixture replaces the file.
    convert_test::write_tiff(path, l.params);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    // Counts decoded bytes, not stored ones: 4-bit samples count as one byte each, so that layout
    // has the same 16.8 MB as 8-bit at size 4096.
    const double mb = double(size) * size * l.params.spp * (l.params.bps > 8 ? 2 : 1) / 1e6;
    read_libtiff(tif);  // warm the page cache
    const double floor = read_libtiff(tif);
    tulk::convert::TileReader tr{size, size, l.params.spp, l.params.bps};
    const double ours = l.params.bps > 8 ? read_ours<std::uint16_t>(tif, tr) : read_ours<std::uint8_t>(tif, tr);
    std::printf("%-20s %10.0f %12.0f %8.2f\n", l.name, mb / ours, mb / floor, ours / floor);
    TIFFClose(tif);
  }
  fs::remove_all(dir);
  return 0;
}
