/*
 * Turns TIFF tiles and strips into one plane per sample. init reads the directory's tags once,
 * works out the unit size and picks one read_block instantiation, so that the decoding loops carry
 * no run-time choice of bit depth or layout. A call through reader then has libtiff decode into
 * scratch and spreads the samples over the output planes. The sizes and the function pointer
 * belong to the directory that was current at init, so init has to run again for a directory that
 * may differ.
 */
#include "convert/loadtiff.hh"

#include "corelib/tiff-page.hh"

#include <algorithm>
#include <cstring>

namespace tulk::convert {

// Entry v is v times 255 / (2^bits - 1), so the largest code reaches 255: 2-bit 2 gives 170 and
// 4-bit 3 gives 51.
const std::uint8_t conv1bit[2] = {0, 255};
const std::uint8_t conv2bit[4] = {0, 85, 170, 255};
const std::uint8_t conv4bit[16] = {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255};

namespace {

template <unsigned Bits>
constexpr const std::uint8_t* widening_table() {
  if constexpr (Bits == 1) return conv1bit;
  if constexpr (Bits == 2) return conv2bit;
  if constexpr (Bits == 4) return conv4bit;
  return nullptr;
}

// RowsPerStrip, at most the image height (2^32-1 means one strip).
std::uint32_t rows_per_strip(TIFF* tif, std::uint32_t height) {
  std::uint32_t rps = 0;
  if (!TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rps)) throwError("Failed to get rows/strip information.");
  // The lower bound of 1 keeps a height of 0 from forcing the result to 0. An unlimited 4294967295
  // with a height of 1000 gives 1000.
  return std::min(rps, std::max<std::uint32_t>(height, 1));
}

// Decodes the stored tile or strip(s) at (x, y) into scratch.
template <bool Separate, bool Tiled>
void read_stored(const TileReader& tr, TIFF* tif, std::vector<std::uint8_t>& scratch, std::uint32_t x,
                 std::uint32_t y) {
  if (scratch.size() < tr.bufsize) scratch.resize(tr.bufsize);
  const unsigned groups = Separate ? tr.spp : 1;
  for (unsigned s = 0; s < groups; ++s) {
    std::uint8_t* dst = scratch.data() + s * tr.len;
    const auto len = static_cast<tmsize_t>(tr.len);
    // A unit that fails to decode would silently become zeros in every
    // copy and checksum; refuse it instead. So is one stored with no bytes:
    // unmapped and uncompressed, libtiff would read whatever lies at its
    // offset.
    if constexpr (Tiled) {
      const std::uint32_t tile = TIFFComputeTile(tif, x, y, 0, static_cast<std::uint16_t>(s));
      if (TIFFGetStrileByteCount(tif, tile) == 0 || TIFFReadEncodedTile(tif, tile, dst, len) < 0)
        throwError("Failed to read tile.\n");
    } else {
      // A strip spans the full width, so y and the sample pick it and x plays no part.
      const std::uint32_t strip = TIFFComputeStrip(tif, y, static_cast<std::uint16_t>(s));
      if (TIFFGetStrileByteCount(tif, strip) == 0 || TIFFReadEncodedStrip(tif, strip, dst, len) < 0)
        throwError("Failed to read strip ", strip, " of directory ", TIFFCurrentDirectory(tif), " in ",
                   TIFFFileName(tif));
    }
  }
}

template <class T, unsigned Bits, bool Separate, bool Tiled>
void read_block(const TileReader& tr, TIFF* tif, std::vector<std::uint8_t>& scratch, std::uint32_t x,
                std::uint32_t y, void* out_v) {
  read_stored<Separate, Tiled>(tr, tif, scratch, x, y);
  // Edge tiles are cut to the image: width 1000, tileW 256 and x 768 leave 232 columns. The
  // subtraction is unsigned, so x must be below width, and y below height, or it wraps.
  const std::size_t cols = std::min(tr.tileW, tr.width - x);
  const std::size_t rows = std::min(tr.tileH, tr.height - y);
  const std::size_t tw = tr.tileW;
  const std::size_t plane = tw * tr.tileH;
  const std::size_t spp = tr.spp;
  T* out = static_cast<T*>(out_v);
  if constexpr (Bits >= 8) {
    const T* src = reinterpret_cast<const T*>(scratch.data());
    if constexpr (Separate) {
      // len counts bytes and src counts elements: a 16-bit plane of 131072 bytes puts the next
      // group 65536 elements on.
      const std::size_t group = tr.len / sizeof(T);
      for (std::size_t s = 0; s < spp; ++s)
        for (std::size_t r = 0; r < rows; ++r)
          std::memcpy(out + s * plane + r * tw, src + s * group + r * tw, cols * sizeof(T));
    } else {
      // Plane rows are written in order; the samples of one are spp apart.
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t s = 0; s < spp; ++s) {
          T* dst = out + s * plane + r * tw;
          const T* from = src + r * tw * spp + s;
          for (std::size_t c = 0; c < cols; ++c) dst[c] = from[c * spp];
        }
    }
  } else {
    constexpr unsigned mask = (1u << Bits) - 1;
    const std::uint8_t* table = widening_table<Bits>();
    const std::size_t m = Separate ? 1 : spp;
    // Packed rows start on a byte boundary: 10 one-bit samples take (10 + 7) / 8 = 2 bytes. The
    // full tile width counts here, also where fewer columns are valid.
    const std::size_t row_bytes = (tw * m * Bits + 7) / 8;
    for (std::size_t s = 0; s < spp; ++s) {
      const std::uint8_t* base = scratch.data() + (Separate ? s * tr.len : 0);
      for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = base + r * row_bytes;
        for (std::size_t c = 0; c < cols; ++c) {
          const std::size_t bit = (Separate ? c : c * spp + s) * Bits;
          // Samples are packed from the high bit down: with one 2-bit sample per pixel, column 1
          // starts at bit 2, is shifted right by 8 - 2 - 2 = 4 and masked with 3.
          const unsigned v = (row[bit >> 3] >> (8 - Bits - (bit & 7))) & mask;
          out[s * plane + r * tw + c] = table[v];
        }
      }
    }
  }
}

template <class T, unsigned Bits>
tile_reader pick_reader(bool separate, bool tiled) {
  if (separate) return tiled ? &read_block<T, Bits, true, true> : &read_block<T, Bits, true, false>;
  return tiled ? &read_block<T, Bits, false, true> : &read_block<T, Bits, false, false>;
}

template <class T>
tile_reader pick_reader(unsigned bits, bool separate, bool tiled) {
  if constexpr (sizeof(T) == 2) {
    // bits is not looked at for 16-bit output; init has refused other depths before calling.
    return pick_reader<T, 16>(separate, tiled);
  } else {
    switch (bits) {
      case 1:
        return pick_reader<T, 1>(separate, tiled);
      case 2:
        return pick_reader<T, 2>(separate, tiled);
      case 4:
        return pick_reader<T, 4>(separate, tiled);
      default:
        return pick_reader<T, 8>(separate, tiled);
    }
  }
}

bool bits_accepted(unsigned bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16; }

}  // namespace

template <class T>
void TileReader::init(TIFF* tif) {
  static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>);
  // Cleared first, so a throw below cannot leave a reader from an earlier directory.
  reader = nullptr;
  std::uint16_t photometric = 0, planar = 0;
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) throwError("Failed to read PHOTOMETRIC.\n");
  if (!TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar)) throwError("Failed to read PLANARCONFIG.\n");
  const bool tiled = TIFFIsTiled(tif) != 0;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_SEPARATED:
      break;
    case PHOTOMETRIC_PALETTE:
      // The callers would size three 16-bit planes for a colour map; no
      // such decoder exists, so refuse before any read.
      if (!bits_accepted(bps)) throwError("Bits per sample ", bps, " not supported.\n");
      if (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE)
        throwError("Planar configuration ", planar, " not supported.\n");
      throwError("palette images are not supported");
    default:
      throwError("Photometric type ", photometric, " not supported.\n");
  }
  const bool ok_bits = sizeof(T) == 2 ? bps == 16 : (bps == 1 || bps == 2 || bps == 4 || bps == 8);
  if (!ok_bits) throwError("Bits per sample ", bps, " not supported.\n");
  bool separate = false;
  // With one sample per pixel both layouts are the same bytes, so contiguous data takes the
  // separate path and is copied by whole rows.
  if (planar == PLANARCONFIG_SEPARATE || (planar == PLANARCONFIG_CONTIG && spp == 1))
    separate = true;
  else if (planar != PLANARCONFIG_CONTIG)
    throwError("Planar configuration ", planar, " not supported.\n");
  if (tiled) {
    std::uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th))
      throwError("Failed to get tile width/length information.\n");
    len = static_cast<std::uint64_t>(TIFFTileSize64(tif));
    tileW = tw;
    tileH = th;
  } else {
    tileH = rows_per_strip(tif, height);
    tileW = width;
    len = static_cast<std::uint64_t>(TIFFStripSize64(tif));
  }
  // For separate planes len covers one sample's plane, so a read holds spp of them; contiguous
  // data has its samples inside len. A 256 by 256 RGB tile of 8 bits needs 196608 bytes either
  // way: 3 times 65536, or once.
  bufsize = separate ? len * spp : len;
  reader = pick_reader<T>(bps, separate, tiled);
}

// The template body is in this file alone, so these two instantiations are what other callers link
// to.
template void TileReader::init<std::uint8_t>(TIFF*);
template void TileReader::init<std::uint16_t>(TIFF*);

void checkSlice(TIFF* tif, std::uint32_t& width, std::uint32_t& height, std::uint16_t& channels,
                std::uint16_t& bits) {
  std::uint16_t photometric = 0;
  tiff_page page;
  try {
    const char* name = TIFFFileName(tif);
    read_tiff_page(tif, page, photometric, name ? name : "");
  } catch (...) {
    // The size read so far is given back with the refusal too.
    width = page.width;
    height = page.length;
    throw;
  }
  width = page.width;
  height = page.length;
  const bool palette = photometric == PHOTOMETRIC_PALETTE;
  // Each palette sample counts as three 16-bit colour channels, so one 8-bit index sample is given
  // as channels 3 and bits 16.
  channels = palette ? static_cast<std::uint16_t>(3 * page.samples) : page.samples;
  bits = palette ? 16 : page.bits;
}

std::pair<std::uint32_t, std::uint32_t> get_tilesize(TIFF* tif) {
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th))
      throwError("Failed to get tile width/length information.\n");
    return {tw, th};
  }
  std::uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  return {0, rows_per_strip(tif, height)};
}

}  // namespace tulk::convert
