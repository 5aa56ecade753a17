// Tiled TIFF copies and pixel checksums.
//
// copy_pixels re-tiles a TIFF directory on the fly: it hands out output
// tiles of any size, in row-major order or from a list whose y never
// decreases, and decodes each stored tile or strip (source tile) once,
// through a cache whose buffers are recycled once no later output tile can
// need them.
//
// A tiled copy is a BigTIFF file with the same pixels, separate planes,
// 1024x1024 tiles unless asked otherwise, Software "Tulk 1.1.0.11" and the
// ImageDescription "<W>:<H>:0x<crc>" (the source tile size and the pixel
// checksum; then a line feed and the input's own description, if any). It
// is built in memory, then written as "<output>-temp", synced, renamed and
// the folder synced.
//
// Pixel checksum: zlib's CRC-32 over the width and the height (4 bytes
// each, little endian), then for each row, for each plane, the row's
// samples (1 byte, or 2 bytes little endian). It depends only on geometry
// and samples, so a copy and its source hash the same.
//
// Callbacks: bool(x, y, w, h, data), data holding spp planes of w x h
// elements (uint8 or uint16), valid only during the call and meaningful
// inside the image only; false stops the operation, which then gives false.
// Ordinary failures are false results; exceptions of the reader set-up and
// of tile reads (loadtiff.hh) pass through. One handle per thread.
#pragma once

#include <tiffio.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "convert/loadtiff.hh"

namespace tulk::convert {

using tile_callback =
    std::function<bool(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const void* data)>;
// Output-tile origins ending with {width, height}.
using tile_list = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A libtiff handle over a file or an in-memory file.
class Tiff {
 public:
  struct MemBuf {
    std::vector<std::uint8_t> data;
    std::uint64_t pos = 0;
    bool ro = false;
  };

  // TIFFOpen of a file; tif is null when that fails.
  Tiff(const char* path, const char* mode);
  // An empty writable memory file; mode must contain 'w'.
  explicit Tiff(const char* mode);
  // A read-only memory file over the bytes; mode must not contain 'w'.
  Tiff(std::vector<std::uint8_t> bytes, const char* mode);
  ~Tiff();
  Tiff(const Tiff&) = delete;
  Tiff& operator=(const Tiff&) = delete;

  TIFF* get() const noexcept { return tif; }
  // Closes the handle and moves the memory file's bytes out.
  std::vector<std::uint8_t> buffer();
  // TIFFFlush, then fsync of the descriptor.
  bool flush();
  void close() noexcept;

  TIFF* tif = nullptr;
  MemBuf* buf = nullptr;

 private:
  std::shared_ptr<MemBuf> _owner;
};

// The iteration over output tiles: the grid in row-major order, or a list.
struct tile_range {
  const tile_list* selected = nullptr;
  std::uint32_t width = 0, height = 0, tileW = 0, tileH = 0;
  std::uint32_t x = 0, y = 0;  // grid: current origin; list: x is the index

  std::pair<std::uint32_t, std::uint32_t> origin() const;
  // Advances; false at the end.
  bool inc();
  // False when the range holds no tile at all.
  bool start();
};

// Re-tiles; T is std::uint8_t or std::uint16_t and out(x, y, w, h, data)
// gets every output tile. The TileReader has width, height, spp and bps
// filled. checksum, when given, gets the pixel checksum (grid mode).
template <class T, class F>
bool copy_pixels(TileReader& tr, TIFF* tif, F&& out, std::uint32_t tileW, std::uint32_t tileH,
                 const tile_callback& source, std::uint64_t* checksum, const tile_list* selected);

// Reads a directory as output tiles of the given size. lock is ignored.
bool tiff_read_as_tiled(TIFF* tif, std::uint32_t tileW, std::uint32_t tileH, const tile_callback& out, void* lock,
                        const tile_list* selected);

// Writes the tiled copy of in into out (open for writing). size {W, H}:
// W x (H or W) tiles; {0, 0}: 1024 x 1024 tiles; {0, H}: strips of H rows
// (clipped to the image height). source sees every source tile.
bool tiff_to_tile(TIFF* in, TIFF* out, std::array<std::uint32_t, 2> size, const tile_callback& source);

// The same through memory and a durable temporary file; lock, when given,
// is held while the temporary is written and synced.
bool tiff_to_tile_safe(TIFF* in, const std::filesystem::path& output, std::array<std::uint32_t, 2> size,
                       const tile_callback& source, std::mutex* lock);

// --to-tiled: throws "failed to convert".
void tiff_to_tile(const std::string& input, const std::filesystem::path& output, std::array<std::uint32_t, 2> size);

// Direct variant: opens output "w8m", 1024 x 1024 tiles, flush and fsync.
bool tiff_to_tile(TIFF* in, const std::filesystem::path& output);

// The pixel checksum of the handle's current directory; false for missing
// tags or bits other than 8 and 16.
bool tiff_checksum(TIFF* tif, std::uint64_t& crc);

// --hash of one path: "0x%08lx: <path>" on out; a failure "error: <path>"
// on err and the line with checksum 0. False after a failure.
bool tiff_to_hash(const std::string& path, std::ostream& out, std::ostream& err);

// True when the file's SHA-256 equals that of the n bytes.
bool check_file_integrity(const std::filesystem::path& path, const void* bytes, std::size_t n);

}  // namespace tulk::convert
