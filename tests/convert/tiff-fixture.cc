/*
 * Writes a TIFF through libtiff page by page: the tags first, since they fix the layout, then each
 * tile or strip, packed by block from the values of sample_value. Readers can be checked against
 * that same function, so the pattern is the one source of truth for the pixels. When a corrupt
 * strip is asked for, the finished file is closed, reopened to find the strip and then overwritten
 * in place.
 */
#include "tiff-fixture.hh"

#include <tiffio.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace convert_test {
namespace {

void check(int ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}

// Packs samples (MSB first) of one row or tile row.
void put_sample(std::vector<std::uint8_t>& buf, std::size_t row_start, std::size_t index, unsigned bits,
                std::uint32_t v) {
  if (bits == 8) {
    buf[row_start + index] = static_cast<std::uint8_t>(v);
  } else if (bits == 16) {
    // Low byte first, the native order of a little-endian host, since libtiff takes 16-bit samples
    // in host order: 0x1234 becomes 34 12.
    buf[row_start + 2 * index] = static_cast<std::uint8_t>(v);
    buf[row_start + 2 * index + 1] = static_cast<std::uint8_t>(v >> 8);
  } else {
    // Bit by bit: a sample of 12 bits, say, spans two bytes.
    for (unsigned b = 0; b < bits; ++b) {
      // Counts bits from the start of the row. Sample 1 of 12 bits covers bits 12 to 23: the low
      // half of byte 1, then all of byte 2. Bits are only ever set, so the buffer must start out
      // as zeros.
      const std::size_t bit = index * bits + b;
      if ((v >> (bits - 1 - b)) & 1u) buf[row_start + bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
  }
}

// One stored block (tile or strip) of plane group s: bw x bh pixels at (x0, y0).
std::vector<std::uint8_t> block(const tiff_params& t, std::uint32_t page, std::uint32_t x0, std::uint32_t y0,
                                std::uint32_t bw, std::uint32_t bh, std::uint16_t s) {
  const unsigned m = t.separate ? 1 : t.spp;
  // Each row starts on a byte boundary, so its bits are rounded up: 45 pixels of 3 one-bit samples
  // are 135 bits, stored in 17 bytes.
  const std::size_t row_bytes = (std::size_t{bw} * m * t.bps + 7) / 8;
  std::vector<std::uint8_t> buf(row_bytes * bh, 0);
  for (std::uint32_t r = 0; r < bh; ++r)
    for (std::uint32_t c = 0; c < bw; ++c) {
      const std::uint32_t x = x0 + c, y = y0 + r;
      // Edge tiles are stored at full size; their samples outside the image stay 0.
      if (x >= t.width || y >= t.height) continue;
      for (unsigned k = 0; k < m; ++k) {
        // In separate storage the block holds plane s alone; otherwise the planes alternate within
        // each pixel.
        const std::uint32_t plane = t.separate ? s : k;
        put_sample(buf, r * row_bytes, std::size_t{c} * m + k, t.bps, sample_value(t, x, y, plane, page));
      }
    }
  return buf;
}

void corrupt(const std::string& path, int strip) {
  std::uint64_t offset = 0, size = 0;
  {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    check(tif != nullptr, "reopen");
    uint64_t* offsets = nullptr;
    uint64_t* sizes = nullptr;
    // A file opened for reading starts at its first directory, so the strip is one of page 0. The
    // arrays belong to the TIFF handle, so the two values are copied out before it is closed.
    check(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) && TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &sizes),
          "strip offsets");
    offset = offsets[strip];
    size = sizes[strip];
    TIFFClose(tif);
  }
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  check(f != nullptr, "open for corruption");
  // The first two bytes, the zlib header of a deflate strip, are kept, so the error appears in the
  // compressed data itself: 0xFF starts a block of the reserved type. Exactly size - 2 bytes are
  // replaced, and the file keeps its length.
  std::fseek(f, static_cast<long>(offset + 2), SEEK_SET);
  for (std::uint64_t i = 2; i < size; ++i) std::fputc(0xFF, f);
  std::fclose(f);
}

}  // namespace

std::uint32_t sample_value(const tiff_params& t, std::uint32_t x, std::uint32_t y, std::uint32_t s,
                           std::uint32_t page) {
  page += t.first_page;
  if (t.smooth && t.bps == 16) return x * 60u + y * 80u + page * 400u + s * 1000u;
  // Dividing by 3 makes the value rise by one every three pixels in x or y.
  if (t.smooth) return (x / 3u + y / 3u + page * 2u + s * 10u) & ((1u << t.bps) - 1u);
  if (t.bps == 16) return (x * 977u + y * 1531u + s * 4099u + page * 29u) & 0xFFFFu;
  // The mask keeps the low bps bits. At 8 bits, x = 3, y = 5 on plane 0 of page 0 gives 21 + 65 =
  // 86; at 4 bits the same place gives 6.
  return (x * 7u + y * 13u + s * 101u + page * 29u) & ((1u << t.bps) - 1u);
}

void write_tiff(const std::string& path, const tiff_params& t) {
  TIFF* tif = TIFFOpen(path.c_str(), t.big ? "w8" : "w");
  check(tif != nullptr, "open");
  for (std::uint32_t page = 0; page < t.pages; ++page) {
    check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, t.width), "width");
    check(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, t.height), "height");
    check(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bps), "bps");
    check(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, t.spp), "spp");
    check(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, t.sample_format), "sample format");
    check(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, t.photometric), "photometric");
    check(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, t.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG),
          "planar");
    check(TIFFSetField(tif, TIFFTAG_COMPRESSION, t.compression), "compression");
    if (!t.description.empty()) check(TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, t.description.c_str()), "desc");
    if (t.photometric == PHOTOMETRIC_PALETTE) {
      std::vector<std::uint16_t> map(std::size_t{1} << t.bps);
      // 257 spreads 8-bit indexes over the full 16-bit range: 255 * 257 = 65535. All three colours
      // share the map, so the palette is a gray ramp.
      for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint16_t>(i * 257);
      check(TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data()), "colormap");
    }
    if (t.pages > 1) {
      check(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE), "subfile");
      check(TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, t.pages), "page");
    }
    const std::uint16_t groups = t.separate ? t.spp : 1;
    // A nonzero tile_w selects tiles; tile_h is then the step in y and has to be above 0 too.
    if (t.tile_w) {
      check(TIFFSetField(tif, TIFFTAG_TILEWIDTH, t.tile_w) && TIFFSetField(tif, TIFFTAG_TILELENGTH, t.tile_h),
            "tile size");
      for (std::uint16_t s = 0; s < groups; ++s)
        for (std::uint32_t y = 0; y < t.height; y += t.tile_h)
          for (std::uint32_t x = 0; x < t.width; x += t.tile_w) {
            auto b = block(t, page, x, y, t.tile_w, t.tile_h, s);
            check(TIFFWriteTile(tif, b.data(), x, y, 0, s) >= 0, "write tile");
          }
    } else {
      check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, t.rows_per_strip), "rows per strip");
      // Without this limit a rows_per_strip of 0xFFFFFFFF would make y wrap round instead of
      // ending the loop.
      const std::uint32_t rps = std::min(t.rows_per_strip, t.height);
      for (std::uint16_t s = 0; s < groups; ++s)
        for (std::uint32_t y = 0; y < t.height; y += rps) {
          // The last strip is cut to the rows left: 30 rows in strips of 8 give 8, 8, 8 and 6.
          const std::uint32_t rows = std::min(rps, t.height - y);
          auto b = block(t, page, 0, y, t.width, rows, s);
          check(TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y, s), b.data(), static_cast<tmsize_t>(b.size())) >=
                    0,
                "write strip");
        }
    }
    // Ends the page and starts an empty directory, which is why every tag is set again for each
    // page.
    check(TIFFWriteDirectory(tif), "write directory");
  }
  // Closing completes the file on disk, so it has to come before corrupt reopens it.
  TIFFClose(tif);
  if (t.corrupt_strip >= 0) corrupt(path, t.corrupt_strip);
}

}  // namespace convert_test
