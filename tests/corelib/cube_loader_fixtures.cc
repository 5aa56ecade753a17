/*
 * Makes the inputs of the cube loader tests and reads the loaded result back for comparison. Gray
 * volumes become raw frames for command-line encoders or TIFF pages, and frames taken out of an
 * IVF file can be wrapped again as WebM. The load functions then run a file or a byte string
 * through the loader factory and return the voxels packed, so that a test can compare them with
 * the volume it started from. The helpers that need a scratch file put it beside the given path
 * and remove it only after the program succeeded. Fixture failures are thrown as exceptions.
 */
#include "cube_loader_fixtures.hh"

#include <tiffio.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "corelib/cube-loader.hh"
#include "corelib/streambuf.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/run-child.hh"
#include "testutil/temp-dir.hh"

namespace cube_fixtures {

// Samples wrap at the bit depth instead of clamping: at 8 bits with y, z and the noise at 0, x = 6
// gives 222 and x = 7 gives 259 & 255 = 3. The depth must be 1 to 16, because samples are stored
// in 16 bits.
volume make_volume(unsigned w, unsigned h, unsigned d, unsigned bits, unsigned seed) {
  volume v{w, h, d, bits, {}};
  std::mt19937 rng(seed);
  const unsigned top = (1u << bits) - 1;
  v.v.resize(std::size_t{w} * h * d);
  // One running index is enough because the loops nest z, y, x, the same order that volume::at
  // computes.
  std::size_t i = 0;
  for (unsigned z = 0; z < d; ++z)
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x)
        v.v[i++] = static_cast<std::uint16_t>((x * 37u + y * 61u + z * 171u + rng() % 64u) & top);
  return v;
}

namespace {

// Low byte first whatever the host's byte order: 0x0ABC becomes BC 0A.
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 255));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace

void write_i420(const fs::path& p, const volume& v) {
  std::string s;
  // Samples, not bytes, of both chroma planes of a frame. Odd edges round up: 37 x 23 gives 2 * 19
  // * 12 = 456.
  const std::size_t chroma = 2 * std::size_t{(v.w + 1) / 2} * ((v.h + 1) / 2);
  // Half of the range is the neutral chroma value: 128 at 8 bits, 2048 at 12.
  const std::uint16_t mid = static_cast<std::uint16_t>(1u << (v.bits - 1));
  for (unsigned z = 0; z < v.d; ++z) {
    const std::size_t plane = std::size_t{v.w} * v.h;
    for (std::size_t i = 0; i < plane; ++i) {
      const std::uint16_t x = v.v[z * plane + i];
      if (v.bits > 8)
        put16(s, x);
      else
        s.push_back(static_cast<char>(x));
    }
    // Both chroma planes hold the same value, so one run covers them.
    for (std::size_t i = 0; i < chroma; ++i) {
      if (v.bits > 8)
        put16(s, mid);
      else
        s.push_back(static_cast<char>(mid));
    }
  }
  tulk_test::write_file(p, s);
}

// The planes follow each other without headers or padding, so the reader has to be told the width,
// height and depth.
void write_luma(const fs::path& p, const volume& v) {
  std::string s;
  for (std::uint16_t x : v.v) {
    if (v.bits > 8)
      put16(s, x);
    else
      s.push_back(static_cast<char>(x));
  }
  tulk_test::write_file(p, s);
}

// The first executable match in PATH order wins. An unset PATH falls back to two standard
// directories.
std::string tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(name + " is not installed (scripts/install-deps --test)");
}

// A missing program throws here before a child starts, while a non-zero exit status is only
// returned, for callers that want to look at it.
tool_result run_tool(const std::string& name, const std::vector<std::string>& args) {
  auto r = tulk_test::run_child(tool(name), args, {}, std::chrono::seconds(60));
  return {r.status, std::move(r.out), std::move(r.err)};
}

// Only standard output is returned; what a successful program wrote to stderr is dropped.
std::string run_ok(const std::string& name, const std::vector<std::string>& args) {
  auto r = run_tool(name, args);
  if (r.status != 0) throw std::runtime_error(name + " failed (" + std::to_string(r.status) + "): " + r.err);
  return r.out;
}

void vpxenc(const fs::path& out, const volume& v, bool ivf, bool two_pass) {
  // The raw input shares the stem of the output, so out must not end in .yuv itself.
  const fs::path raw = fs::path(out).replace_extension(".yuv");
  write_i420(raw, v);
  std::vector<std::string> args{"--codec=vp9",
                                "--lossless=1",
                                "--i420",
                                "-w",
                                std::to_string(v.w),
                                "-h",
                                std::to_string(v.h),
                                "--fps=25/1",
                                "--good",
                                "--cpu-used=8",
                                "--threads=1",
                                "--quiet",
                                "-o",
                                out.string()};
  if (two_pass) {
    // An alternate reference frame is coded but not shown, and the encoder packs it into a
    // superframe with a shown one. It needs the lookahead that --lag-in-frames gives. The second
    // --cpu-used replaces the 8 from the common list.
    args.insert(args.end(), {"--passes=2", "--auto-alt-ref=1", "--lag-in-frames=16", "--cpu-used=4"});
  } else {
    args.push_back("--passes=1");
  }
  // Profile 2 covers 10 and 12 bits. The input depth has to be given too, because the raw file
  // then holds 16-bit words and nothing in it says so.
  if (v.bits > 8)
    args.insert(args.end(), {"--profile=2", "--bit-depth=" + std::to_string(v.bits),
                             "--input-bit-depth=" + std::to_string(v.bits)});
  if (ivf) args.push_back("--ivf");
  args.push_back(raw.string());
  run_ok("vpxenc", args);
  fs::remove(raw);
}

void add_16to12_tag(const fs::path& webm) {
  const fs::path xml = fs::path(webm).replace_extension(".tags.xml");
  tulk_test::write_file(xml,
                        "<?xml version=\"1.0\"?>\n<Tags><Tag><Targets/><Simple><Name>Tulk16to12</Name>"
                        "<String>1</String></Simple></Tag></Tags>\n");
  // The file is edited in place, so a test that needs the untagged bytes must read them first.
  run_ok("mkvpropedit", {"--quiet", webm.string(), "--tags", "global:" + xml.string()});
  fs::remove(xml);
}

std::string vpxdec_raw(const fs::path& webm) {
  const fs::path out = fs::path(webm).replace_extension(".raw");
  run_ok("vpxdec", {"--rawvideo", "-o", out.string(), webm.string()});
  std::string raw = tulk_test::read_file(out);
  fs::remove(out);
  return raw;
}

// The number of frames follows from the size of the data: 2304 bytes at 32 x 16 and 8 bits are
// 2304 / (512 + 256) = 3 frames. An incomplete last frame is ignored. Width and height must not be
// 0, as the frame size is a divisor.
volume luma_of_i420(const std::string& raw, unsigned w, unsigned h, unsigned bits) {
  const std::size_t bps = bits > 8 ? 2 : 1;
  const std::size_t frame = (std::size_t{w} * h + 2 * std::size_t{(w + 1) / 2} * ((h + 1) / 2)) * bps;
  volume v{w, h, static_cast<unsigned>(raw.size() / frame), bits, {}};
  for (std::size_t z = 0; z < v.d; ++z)
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      // Read as unsigned char, since a plain char may be signed and would turn bytes from 128 up
      // into negative values.
      const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + z * frame + i * bps);
      v.v.push_back(static_cast<std::uint16_t>(bps == 2 ? p[0] | p[1] << 8 : p[0]));
    }
  return v;
}

std::vector<std::string> ivf_frames(const fs::path& ivf, bool split_superframes) {
  const std::string d = tulk_test::read_file(ivf);
  // Reads n bytes at an offset, low byte first. It does no range check, so callers make sure that
  // the bytes exist.
  auto le = [&](std::size_t at, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(d[at + i])} << (8 * i);
    return v;
  };
  std::vector<std::string> frames;
  // The file header states its own length at byte 6. Each frame then has a 12-byte header, of
  // which only the 4-byte size is used here.
  for (std::size_t p = le(6, 2); p + 12 <= d.size();) {
    const std::size_t n = le(p, 4);
    // substr shortens the frame when the file ends early, and the step below then passes the end
    // and stops the loop.
    std::string f = d.substr(p + 12, n);
    p += 12 + n;
    // The superframe marker is the last byte of a frame, so frames must not be empty.
    const auto c = static_cast<unsigned char>(f.back());
    // The low three bits hold the frame count less one, the next two the bytes per size less one.
    // For 0xC9 that is 2 frames with 2-byte sizes, and an index of 2 + 2 * 2 = 6 bytes.
    const unsigned count = (c & 7) + 1, mag = ((c >> 3) & 3) + 1, index = 2 + mag * count;
    // A superframe has the top bits 110 in its marker and repeats the marker at the start of the
    // index. Checking both ends keeps a frame that merely ends in such a byte whole.
    if (split_superframes && (c & 0xe0) == 0xc0 && f.size() >= index &&
        static_cast<unsigned char>(f[f.size() - index]) == c) {
      std::size_t at = 0;
      for (unsigned i = 0; i < count; ++i) {
        std::size_t size = 0;
        for (unsigned b = 0; b < mag; ++b)
          size |= std::size_t{static_cast<unsigned char>(f[f.size() - index + 1 + i * mag + b])} << (8 * b);
        // The frames lie one after another from the start, and the index behind them is not passed
        // on.
        frames.push_back(f.substr(at, size));
        at += size;
      }
    } else {
      frames.push_back(std::move(f));
    }
  }
  return frames;
}

namespace {

// EBML: IDs as written, sizes always in 8 bytes.
std::string element(std::uint32_t id, const std::string& body) {
  // Leading zero bytes of the ID are left out, so 0xE7 takes one byte and 0x4286 two.
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) || !s.empty() || shift == 0) s.push_back(static_cast<char>((id >> shift) & 255));
  // A first byte of 1 announces an 8-byte size whose other seven bytes hold the value, high byte
  // first: a body of 5 bytes gives 01 00 00 00 00 00 00 05.
  s.push_back(1);
  for (int shift = 48; shift >= 0; shift -= 8) s.push_back(static_cast<char>((body.size() >> shift) & 255));
  return s + body;
}
std::string uint_element(std::uint32_t id, std::uint64_t v) {
  std::string b;
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 255));
  return element(id, b);
}

}  // namespace

// Built from the inside out, because an element's size stands before its body. Width, height and
// codec are written as given, so a test can make a track that disagrees with its frames.
std::string mux_webm(const webm_params& params) {
  const std::string ebml = element(0x1A45DFA3, uint_element(0x4286, 1) + uint_element(0x42F7, 1) +
                                                   uint_element(0x42F2, 4) + uint_element(0x42F3, 8) +
                                                   element(0x4282, "webm") + uint_element(0x4287, 4) +
                                                   uint_element(0x4285, 2));
  const std::string info = element(0x1549A966, uint_element(0x2AD7B1, 1000000));
  const std::string video = element(0xE0, uint_element(0xB0, params.width) + uint_element(0xBA, params.height));
  const std::string tracks =
      element(0x1654AE6B, element(0xAE, uint_element(0xD7, 1) + uint_element(0x73C5, 1) + uint_element(0x83, 1) +
                                            element(0x86, params.codec) + video));
  std::string cluster = uint_element(0xE7, 0);
  int timecode = 0;
  for (const auto& frames : params.blocks) {
    std::string b;
    b.push_back(static_cast<char>(0x81));  // track 1
    b.push_back(static_cast<char>(timecode >> 8));
    b.push_back(static_cast<char>(timecode & 255));
    // The block holds the time in two bytes as a signed number, so the 820th block, at 32760, is
    // the last that fits.
    timecode += 40;
    b.push_back(static_cast<char>(frames.size() > 1 ? 0x82 : 0x80));  // key frame, Xiph lacing
    if (frames.size() > 1) {
      // The lace header gives the frame count less one in a single byte, which allows at most 256
      // frames. Sizes follow for all but the last frame, which takes the rest of the block.
      b.push_back(static_cast<char>(frames.size() - 1));
      for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        std::size_t n = frames[i].size();
        // A size is a run of 255s and a remainder below 255: 600 becomes 255, 255, 90. An exact
        // 255 still needs the closing 0.
        for (; n >= 255; n -= 255) b.push_back(static_cast<char>(255));
        b.push_back(static_cast<char>(n));
      }
    }
    for (const auto& f : frames) b += f;
    cluster += element(0xA3, b);
  }
  std::string tags;
  if (params.tag_16to12)
    tags = element(0x1254C367, element(0x7373, element(0x63C0, "") +
                                                    element(0x67C8, element(0x45A3, "Tulk16to12") +
                                                                        element(0x4487, "1"))));
  // The tags come after the cluster, so a reader going front to back meets the frames first.
  return ebml + element(0x18538067, info + tracks + element(0x1F43B675, cluster) + tags);
}

// The samples equal a one-slice volume of the same seed. Layout fields keep their defaults for the
// caller to change before write_tiff.
tiff_page make_page(unsigned w, unsigned h, unsigned bits, unsigned seed) {
  tiff_page p;
  p.w = w;
  p.h = h;
  p.bits = bits;
  const volume v = make_volume(w, h, 1, bits, seed);
  p.samples = v.v;
  return p;
}

namespace {

// Packs count pixels of row y from x0 (beyond the width: zeros); all
// samples of a pixel for contiguous pages, one plane's otherwise.
std::vector<unsigned char> pack(const tiff_page& p, unsigned y, unsigned x0, unsigned count, unsigned plane) {
  const unsigned per_pixel = p.planar == 1 ? p.spp : 1;
  // Rounded up to whole bytes: 37 one-bit pixels take 5. The buffer starts at zero, and the bit
  // loop below relies on that as it only sets bits.
  std::vector<unsigned char> out((std::size_t{count} * per_pixel * p.bits + 7) / 8);
  std::size_t n = 0;
  for (unsigned x = x0; x < x0 + count; ++x)
    for (unsigned s = 0; s < per_pixel; ++s, ++n) {
      const unsigned sample = p.planar == 1 ? s : plane;
      std::uint16_t v = 0;
      if (x < p.w && y < p.h) v = sample == 0 ? p.samples[std::size_t{y} * p.w + x] : 7;
      if (p.bits == 16) {
        // 16-bit samples stay in host order, which is what libtiff expects from its callers.
        std::memcpy(out.data() + 2 * n, &v, 2);
      } else {
        // At 4 bits, the second sample (n = 1) with value 10 sets bits 4 and 6 of byte 0, giving
        // 0x0A.
        for (unsigned b = 0; b < p.bits; ++b)  // most significant bit first
          if ((v >> (p.bits - 1 - b)) & 1) out[(n * p.bits + b) / 8] |= static_cast<unsigned char>(0x80 >> ((n * p.bits + b) % 8));
      }
    }
  return out;
}

}  // namespace

void write_tiff(const fs::path& path, const std::vector<tiff_page>& pages) {
  // The deleter closes the file on the throwing paths too.
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
  if (!tif) throw std::runtime_error("TIFFOpen " + path.string());
  TIFF* t = tif.get();
  for (const auto& p : pages) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, p.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
    if (p.photometric == 4 && p.spp == 1) TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_MASK);
    // Outside RGB only the first sample has a colour meaning, so the others must be declared as
    // extra samples.
    if (p.spp > 1 && p.photometric != 2) {
      std::vector<std::uint16_t> extra(p.spp - 1, EXTRASAMPLE_UNSPECIFIED);
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
    }
    std::vector<std::uint16_t> red, green, blue;
    if (p.photometric == 3) {
      red = p.red;
      // libtiff reads 2^bits entries from each of the three arrays, so a short red map is filled
      // up with zeros.
      red.resize(std::size_t{1} << p.bits);
      green.assign(red.size(), 0);
      blue.assign(red.size(), 0);
      TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    }
    const unsigned planes = p.planar == 2 ? p.spp : 1;
    if (p.tile) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, p.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, p.tile);
      // The tile size depends on the tags set above, so it can only be asked for now. With
      // separate planes it covers one plane, as pack does.
      std::vector<unsigned char> buf(static_cast<std::size_t>(TIFFTileSize(t)));
      for (unsigned plane = 0; plane < planes; ++plane)
        for (unsigned y0 = 0; y0 < p.h; y0 += p.tile)
          for (unsigned x0 = 0; x0 < p.w; x0 += p.tile) {
            std::size_t at = 0;
            // Edge tiles are written in full, with pack supplying zeros outside the page: 37 x 23
            // in tiles of 16 makes 3 x 2 tiles.
            for (unsigned j = 0; j < p.tile; ++j) {
              const auto row = pack(p, y0 + j, x0, p.tile, plane);
              std::memcpy(buf.data() + at, row.data(), row.size());
              at += row.size();
            }
            if (TIFFWriteTile(t, buf.data(), x0, y0, 0, static_cast<std::uint16_t>(plane)) < 0)
              throw std::runtime_error("TIFFWriteTile");
          }
    } else {
      if (p.rows_per_strip) TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);
      for (unsigned plane = 0; plane < planes; ++plane)
        for (unsigned y = 0; y < p.h; ++y) {
          auto row = pack(p, y, 0, p.w, plane);
          if (TIFFWriteScanline(t, row.data(), y, static_cast<std::uint16_t>(plane)) < 0)
            throw std::runtime_error("TIFFWriteScanline");
        }
    }
    // Ends this page and clears the tags, which is why the loop sets all of them again for the
    // next one.
    if (!TIFFWriteDirectory(t)) throw std::runtime_error("TIFFWriteDirectory");
  }
}

// The index counts voxels, so two-byte types double it: in a 32 x 16 x 3 cube (1, 2, 1) is voxel
// (16 + 2) * 32 + 1 = 577, at byte 1154. Coordinates are not checked.
std::uint16_t loaded::at(unsigned x, unsigned y, unsigned z) const {
  const std::size_t i = (std::size_t{z} * static_cast<std::size_t>(sizes[1]) + y) * static_cast<std::size_t>(sizes[0]) + x;
  if (type == tulk::cube_type::u8) return voxels[i];
  std::uint16_t v;
  std::memcpy(&v, voxels.data() + 2 * i, 2);
  return v;
}

namespace {

std::optional<loaded> load_from(const std::string& name, tulk::Streambuf& file, std::uint64_t max_bytes) {
  auto loader = tulk::make_cube_loader(name, file);
  if (!loader) throw std::runtime_error("no loader for " + name);
  if (!loader->valid()) return std::nullopt;
  const auto sizes = loader->sizes();
  const auto type = loader->type();
  // Multiplied in 64 bits and checked before the cube is allocated, since a damaged header can
  // claim huge sizes. A volume of exactly max_bytes passes.
  if (std::uint64_t{tulk::cube_type_bytes(type)} * static_cast<std::uint64_t>(sizes[0]) *
          static_cast<std::uint64_t>(sizes[1]) * static_cast<std::uint64_t>(sizes[2]) >
      max_bytes)
    throw std::length_error("above the test's volume limit");
  tulk::cube c(type, {static_cast<std::uint32_t>(sizes[0]), static_cast<std::uint32_t>(sizes[1]),
                      static_cast<std::uint32_t>(sizes[2])});
  loader->load(c.data(), static_cast<std::int64_t>(c.ystride()), static_cast<std::int64_t>(c.zstride()));
  loaded out{type, sizes, {}};
  const std::size_t row = std::size_t{tulk::cube_type_bytes(type)} * static_cast<std::size_t>(sizes[0]);
  // The cube's strides may be larger than its rows, so rows are copied one by one and the padding
  // stays behind. A size of 0 leaves the voxels empty.
  for (std::int32_t z = 0; z < sizes[2]; ++z)
    for (std::int32_t y = 0; y < sizes[1]; ++y) {
      const char* src = c.data() + z * c.zstride() + y * c.ystride();
      out.voxels.insert(out.voxels.end(), src, src + row);
    }
  return out;
}

}  // namespace

// The loader only borrows the file and is gone when load_from returns, so the file held here
// outlives it.
std::optional<loaded> load_file(const fs::path& p, std::uint64_t max_bytes) {
  auto file = tulk::make_streambuf(p.c_str());
  return load_from(p.filename().string(), *file, max_bytes);
}

// The name only serves to choose the loader; no file of that name has to exist.
std::optional<loaded> load_bytes(const std::string& name, const std::string& bytes, std::uint64_t max_bytes) {
  auto file = tulk::make_streambuf(tulk_test::file_of(bytes));
  return load_from(name, *file, max_bytes);
}

}  // namespace cube_fixtures
