// copy_pixels (declared in tifftiled.hh): the re-tiling loop, its
// source-tile cache and the incremental pixel checksum. A template over
// the sample type and the output callback, so it lives in a header.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "convert/tifftiled.hh"
#include "corelib/invariant.hh"

namespace tulk::convert {
namespace copy_pixels_PRIV {

static_assert(std::endian::native == std::endian::little, "the checksum hashes samples as stored in memory");

// Decoded source tiles by origin; a buffer moves on to a new tile once the
// output rows have passed below its tile, so each tile is decoded once.
template <class T>
class source_cache {
 public:
  // The reader and the callback are kept by reference, so both must outlive the cache.
  source_cache(TileReader& tr, TIFF* tif, const tile_callback& source) : _tr(tr), _tif(tif), _source(source) {
    _map.max_load_factor(1.0);
  }

  // The buffer of source tile (x, y) while output rows start at y0; null
  // when it was recycled or the source callback refused it.
  const T* fetch(std::uint32_t x, std::uint32_t y, std::uint32_t y0) {
    // Unique because x stays below the image width: at width 1000, tile (256, 512) gets key
    // 512256.
    const std::uint64_t key = std::uint64_t{y} * _tr.width + x;
    auto [it, inserted] = _map.try_emplace(key);
    entry& e = it->second;
    if (!inserted) {
      TULK_INVARIANT(e.yval == y);
      // An empty buffer marks a recycled tile. It is not decoded again, so output tiles must come
      // in order of rising y0.
      return e.buf.empty() ? nullptr : e.buf.data();
    }
    // Set before the push below, since the heap orders by it; changing it while the entry is
    // queued would break that order.
    e.yval = y;
    // The top is the queued tile that ends first, so testing it alone is enough. With 256-row
    // tiles, the tile at y 0 is free once y0 reaches 256.
    if (!_heap.empty() && _heap.top()->yval + _tr.tileH <= y0) {
      e.buf = std::move(_heap.top()->buf);
      // A moved-from vector need not be empty, and the test for recycled tiles relies on it being
      // so.
      _heap.top()->buf.clear();
      _heap.pop();
    } else {
      e.buf.assign(std::size_t{_tr.spp} * _tr.tileW * _tr.tileH, T{0});
    }
    _tr.reader(_tr, _tif, _scratch, x, y, e.buf.data());
    if (_source && !_source(x, y, _tr.tileW, _tr.tileH, e.buf.data())) return nullptr;
    // The pointer stays good when the map grows, because unordered_map does not move its elements
    // on a rehash.
    _heap.push(&e);
    return e.buf.data();
  }

 private:
  struct entry {
    std::vector<T> buf;
    std::uint32_t yval = 0;
  };
  struct later {
    // priority_queue keeps the largest on top, so the comparison is reversed to bring up the
    // smallest yval.
    bool operator()(const entry* a, const entry* b) const { return a->yval > b->yval; }
  };

  TileReader& _tr;
  TIFF* _tif;
  const tile_callback& _source;
  std::unordered_map<std::uint64_t, entry> _map;
  std::priority_queue<entry*, std::vector<entry*>, later> _heap;
  std::vector<std::uint8_t> _scratch;
};

// Running CRC per (row of an output tile, plane), joined per tile row.
class tile_checksum {
 public:
  tile_checksum(std::uint32_t width, std::uint32_t height, std::uint32_t tileH, unsigned spp)
      : _parts(std::size_t{tileH} * spp), _spp(spp) {
    std::uint8_t geometry[8];
    for (int i = 0; i < 4; ++i) {
      geometry[i] = static_cast<std::uint8_t>(width >> (8 * i));
      geometry[4 + i] = static_cast<std::uint8_t>(height >> (8 * i));
    }
    // The sum starts with width and height, low byte first, so equal samples in a different shape
    // are hashed from different data.
    _parts[0] = {crc32(0, geometry, 8), 8};
  }

  // Extends one CRC per row and plane, so tiles must come left to right. Once a tile row is
  // complete the parts are joined in the order row, then plane, which gives the CRC of whole image
  // rows whatever the tile width. Only cols and rows inside the image count; padding does not.
  template <class T>
  void add_tile(const T* buf, std::uint32_t tileW, std::uint32_t tileH, std::uint32_t cols, std::uint32_t rows,
                bool last_in_row) {
    const std::size_t plane = std::size_t{tileW} * tileH;
    for (std::uint32_t r = 0; r < rows; ++r)
      for (unsigned s = 0; s < _spp; ++s) {
        part& p = _parts[std::size_t{r} * _spp + s];
        const auto* bytes = reinterpret_cast<const Bytef*>(buf + s * plane + std::size_t{r} * tileW);
        const std::size_t n = std::size_t{cols} * sizeof(T);
        p.crc = crc32_z(p.crc, bytes, n);
        p.len += n;
      }
    if (!last_in_row) return;
    part total = _parts[0];
    for (std::size_t i = 1; i < _parts.size(); ++i) {
      // Rows below the image's lower edge never received bytes.
      if (_parts[i].len == 0) continue;
      total.crc = crc32_combine64(total.crc, _parts[i].crc, static_cast<z_off64_t>(_parts[i].len));
      total.len += _parts[i].len;
    }
    std::fill(_parts.begin(), _parts.end(), part{});
    // The joined sum becomes the start of row 0, plane 0, so the next tile row continues it.
    _parts[0] = total;
  }

  std::uint64_t value() const { return _parts[0].crc; }

 private:
  struct part {
    uLong crc = 0;
    std::uint64_t len = 0;
  };
  // Row r, plane s sits at r * _spp + s.
  std::vector<part> _parts;
  unsigned _spp;
};

}  // namespace copy_pixels_PRIV

// Builds each output tile from the source tiles it overlaps, then hands it to out. Gives false as
// soon as a source tile is unavailable or out refuses a tile; *checksum is then left unwritten.
template <class T, class F>
bool copy_pixels(TileReader& tr, TIFF* tif, F&& out, std::uint32_t tileW, std::uint32_t tileH,
                 const tile_callback& source, std::uint64_t* checksum, const tile_list* selected) {
  using namespace copy_pixels_PRIV;
  tr.init<T>(tif);
  const std::size_t plane = std::size_t{tileW} * tileH;
  std::vector<T> buf(plane * tr.spp, T{0});
  std::optional<tile_checksum> crc;
  if (checksum) crc.emplace(tr.width, tr.height, tileH, tr.spp);
  source_cache<T> cache(tr, tif, source);
  tile_range range{selected, tr.width, tr.height, tileW, tileH};
  for (bool more = range.start(); more; more = range.inc()) {
    const auto [x0, y0] = range.origin();
    // Added in 64 bits, so a tile near the top of the 32-bit range cannot wrap around.
    const std::uint32_t right = std::min<std::uint64_t>(tr.width, std::uint64_t{x0} + tileW);
    const std::uint32_t bottom = std::min<std::uint64_t>(tr.height, std::uint64_t{y0} + tileH);
    // Starts at the source tile that holds y0: with y0 256, 256-row output and 96-row source
    // tiles, u runs over 192, 288, 384 and 480.
    for (std::uint32_t u = y0 - y0 % tr.tileH; u < tr.height && u < std::uint64_t{y0} + tileH; u += tr.tileH)
      for (std::uint32_t v = x0 - x0 % tr.tileW; v < tr.width && v < std::uint64_t{x0} + tileW; v += tr.tileW) {
        const T* src = cache.fetch(v, u, y0);
        if (!src) return false;
        // The rows both tiles share: for u 192 in that example, 256 up to but not including 288.
        const std::uint32_t r0 = std::max(u, y0), r1 = std::min<std::uint64_t>(std::uint64_t{u} + tr.tileH, bottom);
        const std::uint32_t c0 = std::max(v, x0), c1 = std::min<std::uint64_t>(std::uint64_t{v} + tr.tileW, right);
        const std::size_t src_plane = std::size_t{tr.tileW} * tr.tileH;
        // Samples are planar in both buffers: a whole plane of one channel, then the next.
        for (unsigned s = 0; s < tr.spp; ++s)
          for (std::uint32_t row = r0; row < r1; ++row)
            std::memcpy(buf.data() + s * plane + std::size_t{row - y0} * tileW + (c0 - x0),
                        src + s * src_plane + std::size_t{row - u} * tr.tileW + (c0 - v), (c1 - c0) * sizeof(T));
      }
    if (!out(x0, y0, tileW, tileH, static_cast<const void*>(buf.data()))) return false;
    if (crc) crc->add_tile(buf.data(), tileW, tileH, right - x0, bottom - y0, std::uint64_t{x0} + tileW >= tr.width);
  }
  if (checksum) *checksum = crc->value();
  return true;
}

}  // namespace tulk::convert
