/*
 * Turns a TIFF directory into a copy in tiles or strips, a checksum or a stream of output tiles,
 * with copy_pixels doing the pixel work. The sample depth read from the tags picks the uint8 or
 * uint16 instantiation. For a copy, the layout tags go onto the output handle first, write_tiled
 * then stores the pixels plane by plane, and the description and directory come last because they
 * carry the finished checksum. Memory handles run libtiff over a MemBuf through the mem_
 * callbacks. The durable path encodes into such a buffer and only then touches the disk.
 */
#include "convert/tifftiled.hh"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "convert/copy-pixels.hh"
#include "convert/file-out.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk::convert {
namespace {

constexpr const char* kSoftware = "Tulk 1.1.0.11";

Tiff::MemBuf& membuf(thandle_t h) { return *static_cast<Tiff::MemBuf*>(h); }

tmsize_t mem_read(thandle_t h, void* p, tmsize_t n) {
  Tiff::MemBuf& m = membuf(h);
  // A seek may leave pos beyond the end, so this test also keeps the subtraction below from
  // wrapping.
  if (m.pos >= m.data.size() || n <= 0) return 0;
  const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m.data.size() - m.pos);
  std::memcpy(p, m.data.data() + m.pos, k);
  m.pos += k;
  return static_cast<tmsize_t>(k);
}

tmsize_t mem_write(thandle_t h, void* p, tmsize_t n) {
  Tiff::MemBuf& m = membuf(h);
  TULK_INVARIANT(!m.ro);
  if (n <= 0) return 0;
  const std::uint64_t k = static_cast<std::uint64_t>(n);
  // A write past the end grows the buffer and fills the gap with zeros: with 10 bytes held, pos 16
  // and n 4, the size becomes 20 and bytes 10 to 15 are 0.
  if (m.pos + k > m.data.size()) m.data.resize(m.pos + k, 0);
  std::memcpy(m.data.data() + m.pos, p, k);
  m.pos += k;
  return n;
}

// The offset is unsigned, so a step back arrives as a huge value and the addition wraps round to
// the right position. Moving past the end is allowed and does not resize the buffer; only a write
// does.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  Tiff::MemBuf& m = membuf(h);
  switch (whence) {
    case SEEK_SET:
      m.pos = off;
      break;
    case SEEK_CUR:
      m.pos += off;
      break;
    case SEEK_END:
      m.pos = m.data.size() + off;
      break;
    default:
      TULK_INVARIANT(!"seek origin");
  }
  return m.pos;
}

// Nothing is freed here: the Tiff object owns the MemBuf, and buffer() still needs the bytes after
// TIFFClose.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return membuf(h).data.size(); }
// Returning 0 tells libtiff that the data cannot be mapped, so it reads through mem_read instead.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

TIFF* open_mem(Tiff::MemBuf* m, const char* mode) {
  return TIFFClientOpen("", mode, m, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map, mem_unmap);
}

struct geometry {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bps = 0, spp = 0;
};

// The four tags every copy and checksum needs.
std::optional<geometry> read_geometry(TIFF* tif) {
  geometry g;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &g.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &g.height) ||
      !TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &g.bps) || !TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &g.spp))
    return std::nullopt;
  return g;
}

// Gives true for 8 and 16 bits only, the two depths that copy_pixels has a sample type for.
bool whole_byte_samples(std::uint16_t bps) { return bps != 0 && bps % 8 == 0 && bps <= 16; }

TileReader reader_for(const geometry& g) { return TileReader{g.width, g.height, g.spp, g.bps}; }

template <class T>
bool write_tiled(TIFF* in, TIFF* out, const geometry& g, std::uint32_t tw, std::uint32_t th, bool strips,
                 const tile_callback& source) {
  TileReader tr = reader_for(g);
  // Bytes of one plane of one output piece, not of all planes: 1024 x 1024 uint16 samples make
  // 2097152. The invariants below check that the tags set on out lead libtiff to the same size.
  const tmsize_t piece = static_cast<tmsize_t>(std::size_t{tw} * th * sizeof(T));
  const auto write_piece = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t, std::uint32_t,
                               const void* data) {
    const auto* planes = static_cast<const T*>(data);
    for (std::uint16_t s = 0; s < g.spp; ++s) {
      // Planes lie one after another, each tw * th elements long, even where the piece reaches
      // over the image edge. libtiff's write calls take a non-const pointer, hence the cast.
      void* p = const_cast<T*>(planes + std::size_t{s} * tw * th);
      if (strips) {
        TULK_INVARIANT(TIFFStripSize(out) == piece);
        if (TIFFWriteEncodedStrip(out, TIFFComputeStrip(out, y0, s), p, piece) < 0) return false;
      } else {
        TULK_INVARIANT(TIFFTileSize(out) == piece);
        // TIFFWriteTile takes pixel coordinates and finds the tile itself, whereas the strip
        // branch needs a strip number computed from the row and the plane.
        if (TIFFWriteTile(out, p, x0, y0, 0, s) < 0) return false;
      }
    }
    return true;
  };
  std::uint64_t crc = 0;
  if (!copy_pixels<T>(tr, in, write_piece, tw, th, source, &crc, nullptr)) return false;
  // Must follow copy_pixels: reader_for fills in neither the source tile size nor the checksum, so
  // both are known only after the copy.
  std::string description = str_glue(tr.tileW, ':', tr.tileH, ':');
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08" PRIx32, static_cast<std::uint32_t>(crc));
  description += hex;
  // The string belongs to the input handle, so it is appended to the description here rather than
  // kept.
  if (const char* own = nullptr; TIFFGetField(in, TIFFTAG_IMAGEDESCRIPTION, &own) && own) {
    description += '\n';
    description += own;
  }
  return TIFFSetField(out, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) && TIFFWriteDirectory(out);
}

}  // namespace

Tiff::Tiff(const char* path, const char* mode) : tif(TIFFOpen(path, mode)) {}

Tiff::Tiff(const char* mode) : _owner(std::make_shared<MemBuf>()) {
  TULK_INVARIANT(std::strchr(mode, 'w'));
  buf = _owner.get();
  tif = open_mem(buf, mode);
}

Tiff::Tiff(std::vector<std::uint8_t> bytes, const char* mode) : _owner(std::make_shared<MemBuf>()) {
  TULK_INVARIANT(!std::strchr(mode, 'w'));
  buf = _owner.get();
  buf->data = std::move(bytes);
  buf->ro = true;
  tif = open_mem(buf, mode);
}

Tiff::~Tiff() { close(); }

void Tiff::close() noexcept {
  // Clearing tif afterwards makes a second call harmless, which matters because the destructor
  // calls close() again after buffer() has done so.
  if (tif) TIFFClose(tif);
  tif = nullptr;
}

std::vector<std::uint8_t> Tiff::buffer() {
  TULK_INVARIANT(buf);
  // Closing comes before the move because TIFFClose can still write pending data through
  // mem_write.
  close();
  return std::move(buf->data);
}

bool Tiff::flush() {
  // libtiff's pending data has to reach the descriptor first, since fsync covers only what has
  // already been written to it.
  if (!tif || !TIFFFlush(tif)) return false;
  const int fd = TIFFFileno(tif);
  TULK_INVARIANT(fd != 0);
  return ::fsync(fd) == 0;
}

std::pair<std::uint32_t, std::uint32_t> tile_range::origin() const {
  if (selected) return (*selected)[x];
  return {x, y};
}

bool tile_range::start() {
  x = y = 0;
  // The end mark {width, height} cannot be a real origin, as those lie inside the image. A list
  // holding nothing but the mark is therefore as empty as one with no elements.
  if (selected) return !selected->empty() && (*selected)[0] != std::pair{width, height};
  return width > 0 && height > 0;
}

bool tile_range::inc() {
  if (selected) {
    const std::uint32_t before = (*selected)[x].second;
    ++x;
    // The end mark is what stops the walk; there is no test against the list's size. A list must
    // therefore end with it, and inc() must not be called again after giving false.
    if ((*selected)[x] == std::pair{width, height}) return false;
    TULK_INVARIANT((*selected)[x].second >= before);
    return true;
  }
  // With width 2500 and tileW 1024, x runs 0, 1024, 2048; the next step gives 3072, so x returns
  // to 0 and y moves down one tile row.
  x += tileW;
  if (x >= width) {
    x = 0;
    y += tileH;
  }
  return y < height;
}

bool tiff_read_as_tiled(TIFF* tif, std::uint32_t tileW, std::uint32_t tileH, const tile_callback& out, void*,
                        const tile_list* selected) {
  const auto g = read_geometry(tif);
  if (!g || !whole_byte_samples(g->bps)) return false;
  TileReader tr = reader_for(*g);
  if (g->bps > 8) return copy_pixels<std::uint16_t>(tr, tif, out, tileW, tileH, {}, nullptr, selected);
  return copy_pixels<std::uint8_t>(tr, tif, out, tileW, tileH, {}, nullptr, selected);
}

bool tiff_to_tile(TIFF* in, TIFF* out, std::array<std::uint32_t, 2> size, const tile_callback& source) {
  const auto g = read_geometry(in);
  if (!g) return false;
  if (!TIFFSetField(out, TIFFTAG_IMAGEWIDTH, g->width) || !TIFFSetField(out, TIFFTAG_IMAGELENGTH, g->height) ||
      !TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, g->bps) || !TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, g->spp))
    return false;
  // Compression has to come before the predictor, because libtiff knows the predictor tag only
  // once a codec that supports it is set. A tag the input lacks is skipped; one that out refuses
  // ends the copy.
  for (const ttag_t tag :
       {TIFFTAG_COMPRESSION, TIFFTAG_PREDICTOR, TIFFTAG_PHOTOMETRIC, TIFFTAG_FILLORDER, TIFFTAG_ORIENTATION}) {
    std::uint16_t v = 0;
    if (TIFFGetField(in, tag, &v) && !TIFFSetField(out, tag, v)) return false;
  }
  std::uint32_t tw = size[0], th = size[1];
  // Only a zero width with a nonzero height asks for strips: {0, 64} gives strips of 64 rows over
  // the full width, {512, 0} gives 512 x 512 tiles.
  const bool strips = tw == 0 && th != 0;
  if (strips) {
    th = std::min(th, g->height);  // a strip taller than the image is the image
    tw = g->width;
    if (!TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, th)) return false;
  } else {
    if (tw == 0) tw = th = 1024;
    if (th == 0) th = tw;
    if (!TIFFSetField(out, TIFFTAG_TILEWIDTH, tw) || !TIFFSetField(out, TIFFTAG_TILELENGTH, th)) return false;
  }
  if (!TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE) || !TIFFSetField(out, TIFFTAG_SOFTWARE, kSoftware))
    return false;
  if (g->bps != 8 && g->bps != 16) return false;
  if (g->bps == 16) return write_tiled<std::uint16_t>(in, out, *g, tw, th, strips, source);
  return write_tiled<std::uint8_t>(in, out, *g, tw, th, strips, source);
}

bool tiff_to_tile_safe(TIFF* in, const std::filesystem::path& output, std::array<std::uint32_t, 2> size,
                       const tile_callback& source, std::mutex* lock) {
  print("tiff write membuf");
  std::vector<std::uint8_t> bytes;
  {
    Tiff mem("w8m");
    // Room for the whole uncompressed copy up front: growing the vector by
    // doubling would hold two copies at once. Untouched room costs no RSS.
    if (const auto g = read_geometry(in); g && mem.buf) {
      // An estimate, not a limit, as mem_write still grows the buffer if needed. Both sides are
      // rounded up to a multiple of side: 2500 x 2000 becomes 3072 x 2048, which for 3 planes of
      // 16 bits is 37748736 bytes, plus 1 MiB for the tags and tile tables.
      const std::uint64_t side = std::max({size[0], size[1], 1024u});
      const auto padded = [side](std::uint64_t v) { return (v + side - 1) / side * side; };
      mem.buf->data.reserve(padded(g->width) * padded(g->height) * g->spp * ((g->bps + 7) / 8) + (1 << 20));
    }
    // The explicit flush is where a late write failure can still be seen, because close() inside
    // buffer() reports nothing.
    if (!mem.tif || !tiff_to_tile(in, mem.tif, size, source) || !TIFFFlush(mem.tif)) return false;
    bytes = mem.buffer();
  }
  print("tiff write file");
  durable_output out(output);
  {
    std::unique_lock<std::mutex> held;
    // Taken only now, so encoding runs without the lock; it is released before the close and the
    // rename.
    if (lock) held = std::unique_lock(*lock);
    if (!out.open()) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.file()) != bytes.size() || !out.sync()) return false;
  }
  if (!out.close()) return false;
  print("tiff rename file");
  // Comes after sync and close, so the final name appears only once the contents have been written
  // out.
  if (!out.place()) return false;
  print("tiff done file");
  return true;
}

void tiff_to_tile(const std::string& input, const std::filesystem::path& output, std::array<std::uint32_t, 2> size) {
  Tiff in(input.c_str(), "r");
  if (!in.tif) {
    // libtiff's own words are only debug lines: say which file, and why
    // when the system knows.
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is read straight after the failed open, before another call can change it. If the open
    // succeeds, the system had no objection and the content gets the blame.
    const std::string why = fd < 0 ? std::strerror(errno) : "not a TIFF file";
    if (fd >= 0) ::close(fd);
    report("failed to convert\n", input, ": ", why);
  }
  // Checked ahead of the conversion, so a directory given as the output costs no encoding.
  if (std::error_code ec; std::filesystem::is_directory(output, ec))
    report("failed to convert\n", output.string(), ": ", std::strerror(EISDIR));
  if (!tiff_to_tile_safe(in.tif, output, size, {}, nullptr)) report("failed to convert");
}

bool tiff_to_tile(TIFF* in, const std::filesystem::path& output) {
  Tiff out(output.c_str(), "w8m");
  return out.tif && tiff_to_tile(in, out.tif, {0, 0}, {}) && out.flush();
}

bool tiff_checksum(TIFF* tif, std::uint64_t& crc) {
  const auto g = read_geometry(tif);
  if (!g || !whole_byte_samples(g->bps)) return false;
  TileReader tr = reader_for(*g);
  // One full row per output tile, with the incremental checksum.
  const auto ignore = [](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const void*) { return true; };
  // The tiles themselves are not wanted; the callback returns true merely to keep the reading
  // going while the checksum builds up.
  return g->bps > 8 ? copy_pixels<std::uint16_t>(tr, tif, ignore, g->width, 1, {}, &crc, nullptr)
                    : copy_pixels<std::uint8_t>(tr, tif, ignore, g->width, 1, {}, &crc, nullptr);
}

bool tiff_to_hash(const std::string& path, std::ostream& out, std::ostream& err) {
  std::uint64_t crc = 0;
  bool ok = false;
  {
    Tiff in(path.c_str(), "r");
    ok = in.tif && tiff_checksum(in.tif, crc);
  }
  if (!ok) {
    err << "error: " << path << '\n' << std::flush;
    // A read that fails midway may leave a partial value in crc, and the line below must then show
    // 0x00000000.
    crc = 0;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08" PRIx64, crc);
  out << hex << ": " << path << '\n';
  return ok;
}

bool check_file_integrity(const std::filesystem::path& path, const void* bytes, std::size_t n) {
  // Runs one SHA-256 over whatever feed supplies, so memory and file share the same set-up and
  // finish. A failure at any step gives nullopt, which the caller turns into false.
  const auto digest = [](auto&& feed) -> std::optional<std::vector<unsigned char>> {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 || !feed(ctx.get())) return std::nullopt;
    std::vector<unsigned char> md(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1 || len == 0) return std::nullopt;
    // The buffer starts at the largest size OpenSSL may need and is cut to the digest's real
    // length, 32 bytes here, so that the vectors compare equal.
    md.resize(len);
    return md;
  };
  const auto want = digest([&](EVP_MD_CTX* c) { return EVP_DigestUpdate(c, bytes, n) == 1; });
  if (!want) return false;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return false;
  const auto have = digest([&](EVP_MD_CTX* c) {
    unsigned char chunk[1024];
    std::size_t k = 0;
    while ((k = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
      if (EVP_DigestUpdate(c, chunk, k) != 1) return false;
    // fread gives 0 both at the end and on an error; without this test, a file that broke off
    // midway would be hashed as if complete.
    if (std::ferror(f.get())) return false;
    TULK_INVARIANT(std::feof(f.get()));
    return true;
  });
  return have && *have == *want;
}

}  // namespace tulk::convert
