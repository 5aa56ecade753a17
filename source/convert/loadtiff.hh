// TIFF slice reading: whether a directory is an acceptable slice, how it is
// cut into tiles or strips, and the decoding of one tile or strip into
// per-sample planes of unsigned 8- or 16-bit values.
//
// No colour conversion: every sample of a pixel is a channel of its own
// (RGB is three planes); 1-, 2- and 4-bit samples are widened to 8 bits
// through fixed tables; all other values pass unchanged (MinIsWhite is not
// inverted). Palette directories pass checkSlice but are refused by the
// reader set-up. libtiff does the file access and the decompression.
//
//   TileReader tr{.width = w, .height = h, .spp = spp, .bps = bps};
//   tr.init<std::uint8_t>(tif);             // or std::uint16_t for 9..16 bits
//   std::vector<std::uint8_t> scratch;
//   std::vector<std::uint8_t> out(tr.spp * tr.tileW * tr.tileH);  // zeroed
//   tr.reader(tr, tif, scratch, x, y, out.data());
//
// Output of a read at tile origin (x, y): plane s starts at element
// s tileW tileH, rows are tileW elements apart; only the valid columns
// (min(tileW, width - x)) and rows (min(tileH, height - y)) are written.
//
// Errors are std::runtime_error (throwError) with fixed texts; a tile or
// strip that fails to decode throws, naming the strip, directory and file
// for strips. A TileReader, its TIFF handle and a scratch vector are used
// by one thread at a time; the functions keep no other state.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "corelib/print.hh"

namespace tulk::convert {

template <class... Args>
[[noreturn]] void throwError(const Args&... args) {
  report(args...);
}

struct TileReader;

// One member of the decoder family, chosen by init for (T, bits, layout,
// storage).
using tile_reader = void (*)(const TileReader& tr, TIFF* tif, std::vector<std::uint8_t>& scratch, std::uint32_t x,
                             std::uint32_t y, void* out);

struct TileReader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t spp = 0;
  std::uint16_t bps = 0;
  std::uint64_t len = 0;      // bytes of one decoded tile or strip of one plane group
  std::uint64_t bufsize = 0;  // scratch bytes one read needs
  std::uint32_t tileW = 0;    // striped: the image width
  std::uint32_t tileH = 0;    // striped: RowsPerStrip, clamped to the height
  tile_reader reader = nullptr;

  // Sets up the reader for the handle's current directory; T is
  // std::uint8_t (1 to 8 bits) or std::uint16_t (16 bits). Throws; after
  // a failure reader is null.
  template <class T>
  void init(TIFF* tif);
};

extern template void TileReader::init<std::uint8_t>(TIFF*);
extern template void TileReader::init<std::uint16_t>(TIFF*);

// Checks the current directory as a slice; width and height are written
// first, channels and bits only on success.
void checkSlice(TIFF* tif, std::uint32_t& width, std::uint32_t& height, std::uint16_t& channels,
                std::uint16_t& bits);

// {TileWidth, TileLength}, or {0, RowsPerStrip} for strips.
std::pair<std::uint32_t, std::uint32_t> get_tilesize(TIFF* tif);

// The widening tables of 1-, 2- and 4-bit samples.
extern const std::uint8_t conv1bit[2];
extern const std::uint8_t conv2bit[4];
extern const std::uint8_t conv4bit[16];

}  // namespace tulk::convert
