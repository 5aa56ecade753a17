/*
 * Turns the directories of a TIFF stream into the slices of a cube, with libtiff doing the parsing
 * and decompression. The constructor opens the stream through the client procedures, takes the
 * voxel type and slice size from directory 0 and counts the directories. do_load() then walks them
 * again from the first, and convertTile() picks, through the dispatchers, the convertLeaf()
 * instance for each one's layout. An exception from the stream is parked in tiff_stream::error
 * while libtiff is on the call stack, so check_stream() has to follow libtiff calls before their
 * results are judged.
 */
#include "corelib/detail/cube-loader-tiff.hh"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "corelib/print.hh"
#include "corelib/streambuf.hh"

namespace tulk {
namespace {

// --- client procedures: the handle is a tiff_stream ---

tiff_stream& stream_of(thandle_t h) { return *static_cast<tiff_stream*>(h); }

// To be called from a catch block, where current_exception() is set. libtiff is C code that
// exceptions must not cross, so they are stored; the first is kept, as later ones may only be its
// consequences.
void note_failure(tiff_stream& s) noexcept {
  if (!s.error) s.error = std::current_exception();
}

// Reads until size bytes are there or the stream gives no more. The count so far is returned even
// after an exception, and libtiff sees a short read.
tmsize_t tiff_read_proc(thandle_t h, void* buf, tmsize_t size) {
  auto& s = stream_of(h);
  tmsize_t done = 0;
  try {
    while (done < size) {
      const auto got = s.file.sgetn(static_cast<char*>(buf) + done, size - done);
      if (got <= 0) break;
      done += got;
    }
  } catch (...) {
    note_failure(s);
  }
  return done;
}

tmsize_t tiff_write_proc(thandle_t, void*, tmsize_t) { return 0; }

// off is unsigned, so the cast to streamoff turns a wrapped negative offset back into a backward
// move. A whence other than 0, 1 or 2 moves nothing and just reports the position.
toff_t tiff_seek_proc(thandle_t h, toff_t off, int whence) {
  auto& s = stream_of(h);
  try {
    if (whence >= 0 && whence <= 2) {
      const auto dir = whence == 0 ? std::ios_base::beg : whence == 1 ? std::ios_base::cur : std::ios_base::end;
      if (s.file.pubseekoff(static_cast<std::streamoff>(off), dir, std::ios_base::in) < 0)
        return static_cast<toff_t>(-1);
    }
    const std::streamoff p = s.file.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    return p < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(p);
  } catch (...) {
    note_failure(s);
    return static_cast<toff_t>(-1);
  }
}

// The stream is only borrowed by reference, so closing the TIFF handle leaves it alone.
int tiff_close_proc(thandle_t) { return 1; }

// Finds the size by seeking to the end, then goes back to where it was, as libtiff does not expect
// a size query to move the read position.
toff_t tiff_size_proc(thandle_t h) {
  auto& s = stream_of(h);
  try {
    const std::streamoff here = s.file.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    const std::streamoff end = s.file.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    s.file.pubseekpos(here, std::ios_base::in);
    return end < 0 ? 0 : static_cast<toff_t>(end);
  } catch (...) {
    note_failure(s);
    return 0;
  }
}

[[noreturn]] void throw_einval(const char* what) { throw std::system_error(EINVAL, std::generic_category(), what); }

// --- stretch tables of packed samples ---

template <int B>
constexpr std::array<std::uint32_t, (1 << B)> stretch_table() {
  std::array<std::uint32_t, (1 << B)> t{};
  // The division is exact because 255 is a multiple of 1, 3 and 15: two bits give 0, 85, 170 and
  // 255, and four bits give v * 17.
  for (std::uint32_t v = 0; v < t.size(); ++v) t[v] = v * 255 / ((1u << B) - 1);
  return t;
}
constexpr auto conv1bit = stretch_table<1>();
constexpr auto conv2bit = stretch_table<2>();
constexpr auto conv4bit = stretch_table<4>();

// --- conversion of one directory into one slice ---

// One directory's conversion: the grid is laid with directory 0's width and
// height, which every directory shares.
struct convert_job {
  TIFF* tif;
  const tiff_stream& stream;
  std::uint32_t width, height;  // of directory 0
  std::uint32_t uw, uh;         // unit (tile or strip) width and height
  std::uint16_t spp, bits, planar;
  bool tiled;
  // Shared by all directories of one load, so that it need not be allocated again for each slice.
  std::vector<unsigned char>& buffer;
  char* out;
  std::int64_t ystride;

  void check_stream() const {
    if (stream.error) std::rethrow_exception(stream.error);
  }
};

template <class T, int B, bool Pal>
T map_sample(std::uint32_t v, const std::uint16_t* red) {
  if constexpr (Pal) {
    // v has at most B bits, so it stays inside the colour map, which holds 2^B entries per colour.
    return static_cast<T>(red[v]);  // the low byte for 8-bit output
  } else if constexpr (B == 1) {
    return static_cast<T>(conv1bit[v]);
  } else if constexpr (B == 2) {
    return static_cast<T>(conv2bit[v]);
  } else if constexpr (B == 4) {
    return static_cast<T>(conv4bit[v]);
  } else {
    return static_cast<T>(v);  // 8 bits unchanged; 16 bits whole or their low byte
  }
}

// Sample n of a row: packed samples most significant bits first, 16-bit
// samples in host order (libtiff has swapped them).
template <class S, int B>
std::uint32_t sample_at(const unsigned char* row, std::uint64_t n) {
  if constexpr (B < 8) {
    const std::uint64_t bit = n * B;
    // With B = 2 and n = 5, bit is 10: the sample lies in byte 1, and the shift of 8 - 2 - 2 = 4
    // brings down its bits 5 and 4.
    return (row[bit / 8] >> (8 - B - bit % 8)) & ((1u << B) - 1);
  } else if constexpr (B == 8) {
    return row[n];
  } else {
    S v;
    std::memcpy(&v, row + 2 * n, 2);
    return v;
  }
}

// Converts one directory unit by unit. T is the voxel type, S the stored sample type, B the bits
// per sample, P the planar configuration (1 contiguous, 2 separate) and Pal whether samples index
// the colour map. Having these as template parameters keeps the choices out of the pixel loop.
template <class T, class S, int B, int P, bool Tiled, bool Pal>
void convertLeaf(const convert_job& job) {
  const std::uint16_t* red = nullptr;
  if constexpr (Pal) {
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(job.tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r) report("Failed to read colormap.\n");
    red = r;
  }
  const char* read_failed = Tiled ? "Failed to read tile.\n" : "Failed to read strip.\n";
  const std::uint64_t unit = Tiled ? TIFFTileSize64(job.tif) : TIFFStripSize64(job.tif);
  if (unit == 0 || unit > static_cast<std::uint64_t>(TIFF_TMSIZE_T_MAX)) report(read_failed);
  const std::uint64_t need = P == 2 ? unit * job.spp : unit;
  // Dividing back exposes a product that wrapped around 64 bits.
  if (need / (P == 2 ? job.spp : 1) != unit) report(read_failed);
  // Samples never delivered (thousands per pixel) or tiles far beyond the
  // page can make one unit's buffer gigabytes for a slice of kilobytes.
  // Real layouts stay within a few times the slice.
  const std::uint64_t slice = std::uint64_t{job.width} * job.height * sizeof(T);
  // The limit is 64 MiB or 16 slices, whichever is larger. A 1000 x 1000 slice of u8 gets 64 MiB,
  // as 16 slices are only 16,000,000 bytes; a 4000 x 4000 slice of u16 gets 512,000,000 bytes.
  if (need > std::max(std::uint64_t{1} << 26, 16 * slice))
    report(Tiled ? "Tile too large for the image.\n" : "Strip too large for the image.\n");
  if (job.buffer.size() < need) job.buffer.resize(need);

  // Distance in samples from one pixel to the next: interleaved pixels hold spp samples, while a
  // separate plane holds one per pixel.
  const std::uint64_t st = P == 1 ? job.spp : 1;
  // Rows are padded to whole bytes: 10 one-bit pixels of one sample take 2 bytes, and 100 RGB
  // pixels of 8 bits take 300.
  const std::uint64_t row_bytes = (std::uint64_t{job.uw} * st * B + 7) / 8;
  // Units are counted rounding up, so a width of 1000 with tiles of 256 gives 4 columns. A strip
  // spans the full width and makes a single column.
  const std::uint64_t gx = Tiled ? (std::uint64_t{job.width} + job.uw - 1) / job.uw : 1;
  const std::uint64_t gy = (std::uint64_t{job.height} + job.uh - 1) / job.uh;
  for (std::uint64_t i = 0; i < gx * gy; ++i) {
    const std::uint64_t x0 = std::uint64_t{job.uw} * (i % gx), y0 = std::uint64_t{job.uh} * (i / gx);
    // The final 0 asks for sample 0, which selects the first plane when planes are separate.
    const std::uint32_t index =
        Tiled ? TIFFComputeTile(job.tif, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), 0, 0)
              : TIFFComputeStrip(job.tif, static_cast<std::uint32_t>(y0), 0);
    // A unit stored with no bytes holds no voxels; unmapped and
    // uncompressed, libtiff would still hand out whatever lies at its
    // offset.
    tmsize_t got = -1;
    if (TIFFGetStrileByteCount(job.tif, index) != 0) {
      if constexpr (Tiled)
        got = TIFFReadEncodedTile(job.tif, index, job.buffer.data(), static_cast<tmsize_t>(unit));
      else
        got = TIFFReadEncodedStrip(job.tif, index, job.buffer.data(), static_cast<tmsize_t>(unit));
    }
    // Must come before got is judged; otherwise a stream failure would be reported as a tile or
    // strip that cannot be read.
    job.check_stream();
    // Units at the right and bottom edges may reach past the image and are cut to it: at width
    // 1000, the tile starting at x0 = 768 gives 232 columns. Without this the copy would write
    // outside the slice.
    const std::uint64_t rows = std::min<std::uint64_t>(job.uh, job.height - y0);
    const std::uint64_t cols = std::min<std::uint64_t>(job.uw, job.width - x0);
    // A unit that decodes shorter than the rows it must hold, or has no
    // bytes at all, is as broken as one that does not decode: its voxels
    // are never made up.
    if (got < 0 || static_cast<std::uint64_t>(got) < rows * row_bytes) {
      if (Tiled && P == 1) throw std::system_error(1, std::iostream_category(), "TIFFReadEncodedTile");
      report(read_failed);
    }
    for (std::uint64_t j = 0; j < rows; ++j) {
      // Rows in the buffer are a full unit width apart, even where only cols pixels of them are
      // used.
      const unsigned char* src = job.buffer.data() + j * row_bytes;
      char* dst = job.out + static_cast<std::int64_t>(y0 + j) * job.ystride + static_cast<std::int64_t>(x0 * sizeof(T));
      // Whole samples of the output's width, one per pixel: the row as is.
      if constexpr (!Pal && B == 8 * sizeof(T)) {
        if (st == 1) {
          std::memcpy(dst, src, cols * sizeof(T));
          continue;
        }
      }
      for (std::uint64_t k = 0; k < cols; ++k) {
        const T v = map_sample<T, B, Pal>(sample_at<S, B>(src, k * st), red);
        std::memcpy(dst + k * sizeof(T), &v, sizeof(T));
      }
    }
  }
}

// Layout dispatcher: plane configuration and tiling.
template <class T, class S, int B, bool Pal>
void convertLayout(const convert_job& job) {
  // The dispatchers turn run-time layout values into template arguments, and a value without a
  // matching instance is reported as an error.
  if (job.planar == PLANARCONFIG_SEPARATE)
    job.tiled ? convertLeaf<T, S, B, 2, true, Pal>(job) : convertLeaf<T, S, B, 2, false, Pal>(job);
  else if (job.planar == PLANARCONFIG_CONTIG)
    job.tiled ? convertLeaf<T, S, B, 1, true, Pal>(job) : convertLeaf<T, S, B, 1, false, Pal>(job);
  else
    report("Planar configuration ", job.planar, " not supported.\n");
}

// Bit-depth dispatchers.
template <class T, bool Pal>
void convertDepth(const convert_job& job) {
  switch (job.bits) {
    case 1:
      return convertLayout<T, std::uint8_t, 1, Pal>(job);
    case 2:
      return convertLayout<T, std::uint8_t, 2, Pal>(job);
    case 4:
      return convertLayout<T, std::uint8_t, 4, Pal>(job);
    case 8:
      return convertLayout<T, std::uint8_t, 8, Pal>(job);
    case 16:
      return convertLayout<T, std::uint16_t, 16, Pal>(job);
    default:
      report("Bits per sample ", job.bits, " not supported.\n");
  }
}

// Per-directory entry: reads the current directory's layout, checks it
// against directory 0 and converts it into the slice at out.
template <class T>
void convertTile(TIFF* tif, const tiff_stream& stream, const tiff_page& page0, std::vector<unsigned char>& buffer,
                 char* out, std::int64_t ystride) {
  std::uint16_t photometric = 0, bits = 0, planar = 0, spp = 0;
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) report("Failed to read PHOTOMETRIC.\n");
  if (!TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits)) report("Failed to read BITSPERSAMPLE.\n");
  if (!TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar)) report("Failed to read PLANARCONFIG.\n");
  const bool tiled = TIFFIsTiled(tif);
  std::uint32_t uw = 0, uh = 0;
  if (tiled) {
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &uw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &uh) || !uw || !uh)
      report("Failed to get tile width/length information.\n");
  } else {
    uw = page0.width;
    if (!TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &uh) || !uh) report("Failed to get rows/strip information.");
    // Rows per strip can exceed the image length, up to 2^32 - 1 for a file that is one strip, so
    // it is cut to the real height.
    uh = std::min(uh, page0.length);
  }
  if (!TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp)) report("Failed to read SAMPLESPERPIXEL.\n");
  // The members are in the order width, length, bits, samples, planar. Width and length are filled
  // in just below, before the comparison, which must pass before page0's size is used to lay out
  // this directory.
  tiff_page page{0, 0, bits, spp, planar};
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.length) ||
      page != page0)
    report("TIFF pages differ");

  // Aggregate initialisation: the values must stay in the order of convert_job's members.
  const convert_job job{tif, stream, page0.width, page0.length, uw, uh, spp, bits, planar, tiled, buffer, out, ystride};
  constexpr bool out8 = sizeof(T) == 1;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_SEPARATED:
      if constexpr (out8) {
        return convertDepth<T, false>(job);
      } else {
        // A u16 cube can still meet pages of fewer bits: if directory 0 is an 8-bit palette page,
        // a later 8-bit gray page matches it in layout but is refused here.
        if (bits != 16) report("Bits per sample ", bits, " not supported.\n");
        return convertLayout<T, std::uint16_t, 16, false>(job);
      }
    case PHOTOMETRIC_PALETTE:
      return convertDepth<T, true>(job);
    default:
      report("Photometric type ", photometric, " not supported.\n");
  }
}

}  // namespace

void TiffLoader::closer::operator()(tiff* t) const noexcept { TIFFClose(t); }

void TiffLoader::check_stream() const {
  // Nothing clears the error, so after one stream failure each later check on this loader throws
  // it again.
  if (_stream.error) std::rethrow_exception(_stream.error);
}

// libtiff keeps the address of _stream, so _stream has to outlive _tif. It does because it is
// declared first, and members are destroyed in reverse order.
TiffLoader::TiffLoader(Streambuf& file) : cube_loader(file), _stream{file, nullptr} {
  _tif.reset(TIFFClientOpen("x.tiff", "r", &_stream, tiff_read_proc, tiff_write_proc, tiff_seek_proc,
                            tiff_close_proc, tiff_size_proc, nullptr, nullptr));
  // Checked before the null test so that the caller gets the stream's own exception, not the
  // general EINVAL.
  check_stream();
  if (!_tif) throw_einval("TIFFClientOpen");
  TIFF* tif = _tif.get();
  if (!TIFFSetDirectory(tif, 0)) {
    check_stream();
    throw_einval("TIFFSetDirectory");
  }
  std::uint16_t photometric = 0;
  read_tiff_page(tif, _page0, photometric);

  // Directory 0 alone decides the voxel type. A palette gives u16 whatever its index width, since
  // colour map entries are 16 bits wide.
  const cube_type type =
      photometric == PHOTOMETRIC_PALETTE || _page0.bits == 16 ? cube_type::u16 : cube_type::u8;
  // Directory 0 is already current and counted. Reading each further directory is what moves
  // libtiff forward, so the loop ends with the last one current.
  std::int64_t pages = 1;
  // A directory that is announced but does not read is a damaged file, not
  // its end: fewer slices than pages are never delivered.
  while (!TIFFLastDirectory(tif) && pages < (std::int64_t{1} << 31)) {
    if (!TIFFReadDirectory(tif)) {
      check_stream();
      throw_einval("TIFFReadDirectory");
    }
    ++pages;
  }
  // Catches a stream failure after which libtiff returned no error, before the page count is
  // relied on.
  check_stream();
  switch (check_cube_sizes({_page0.width, _page0.length, pages}, cube_type_bytes(type))) {
    case cube_sizes_check::ok:
      break;
    case cube_sizes_check::wrong_size:
      report("wrong sizes");
    case cube_sizes_check::too_large:
      report("image too large");
  }
  set_info(type, {static_cast<std::int32_t>(_page0.width), static_cast<std::int32_t>(_page0.length),
                  static_cast<std::int32_t>(pages)});
}

void TiffLoader::do_load(char* buf, std::int64_t ystride, std::int64_t zstride) {
  TULK_INVARIANT(_tif);
  using entry_fn = void (*)(TIFF*, const tiff_stream&, const tiff_page&, std::vector<unsigned char>&, char*,
                            std::int64_t);
  entry_fn entry = nullptr;
  if (_type == cube_type::u8) entry = convertTile<std::uint8_t>;
  if (_type == cube_type::u16) entry = convertTile<std::uint16_t>;
  if (!entry) throw_einval("unsupported type");
  TIFF* tif = _tif.get();
  // The constructor's count, or an earlier load, left another directory current, so each load
  // starts again from the first.
  if (!TIFFSetDirectory(tif, 0)) {
    check_stream();
    throw_einval("TIFFSetDirectory");
  }
  std::vector<unsigned char> buffer;
  for (std::int32_t z = 0; z < _sizes[2]; ++z) {
    // Directory 0 was set above, so the first slice needs no read; each later slice advances by
    // one directory, which keeps z equal to its index.
    if (z > 0 && !TIFFReadDirectory(tif)) {
      check_stream();
      throw_einval("TIFFReadDirectory");
    }
    check_stream();
    entry(tif, _stream, _page0, buffer, buf + z * zstride, ystride);
  }
}

std::unique_ptr<cube_loader> make_cube_loader_tiff(Streambuf& file) { return std::make_unique<TiffLoader>(file); }

}  // namespace tulk
