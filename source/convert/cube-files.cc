/*
 * Moves whole images between disk and memory to encode them as WebM, count voxel differences or
 * write a gzip NRRD. Encoding and comparing both go through decode, which accepts only unsigned 8-
 * and 16-bit voxels and packs them without gaps; the NRRD mode loads into a cube and so takes more
 * types. The two writing modes load the input fully before they open the output, then sync, close
 * and place it in that order.
 */
#include "convert/cube-files.hh"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>

#include "convert/cube-encode.hh"
#include "convert/file-out.hh"
#include "corelib/cube-loader.hh"
#include "corelib/print.hh"
#include "corelib/streambuf.hh"

namespace tulk::convert {
namespace {

// The loader is built over *file, so file is declared first and destroyed last. Moving the struct
// leaves the Streambuf at its address.
struct opened_image {
  std::unique_ptr<Streambuf> file;
  std::unique_ptr<cube_loader> loader;
};

// The file with a loader that has read its header.
opened_image open_image(const std::string& path) {
  opened_image im;
  im.file = make_streambuf(path.c_str());
  im.loader = make_cube_loader(path, *im.file);
  if (!im.loader) report("Cannot read file: ", path);
  if (!im.loader->valid()) report("Cannot get image type: ", path);
  return im;
}

std::array<std::uint32_t, 3> u32_sizes(const cube_loader& l) {
  const auto s = l.sizes();
  return {static_cast<std::uint32_t>(s[0]), static_cast<std::uint32_t>(s[1]), static_cast<std::uint32_t>(s[2])};
}

// The difference wraps modulo the range of T and so is a valid index: for bytes, a = 10 and b = 7
// give -3, counted at 253. counts needs one entry per value of T.
template <class T>
void count_differences(const char* a, const char* b, std::size_t n, std::vector<std::int64_t>& counts) {
  const T* pa = reinterpret_cast<const T*>(a);
  const T* pb = reinterpret_cast<const T*>(b);
  for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<T>(pb[i] - pa[i])];
}

}  // namespace

cube_type decode(std::vector<char>& buf, const std::string& path, std::int64_t& w, std::int64_t& h,
                 std::int64_t& d) {
  opened_image im = open_image(path);
  const cube_type t = im.loader->type();
  switch (t) {
    case cube_type::u8:
    case cube_type::u16:
      break;
    case cube_type::u32:
    case cube_type::i8:
    case cube_type::i16:
    case cube_type::i32:
    case cube_type::f32:
      report("Only 8/16 bit unsigned images supported.");
    case cube_type::unknown:
      report("Cannot get image type: ", path);
    default:
      report("Voxel type not supported");
  }
  const auto s = im.loader->sizes();
  w = s[0];
  h = s[1];
  d = s[2];
  const std::int64_t bytes = cube_type_bytes(t);
  try {
    buf.assign(static_cast<std::size_t>(w * h * d * bytes), 0);
  } catch (const std::bad_alloc&) {
    report("Failed to alloc cube memory");
  }
  // The strides are in bytes and leave no gaps: slices of 100 x 50 u16 voxels have rows of 200
  // bytes and take 10000 bytes each.
  im.loader->load(buf.data(), w * bytes, w * h * bytes);
  return t;
}

// The caller owns voxels and chroma, so their capacity can serve the next file. After a 16-bit
// encode without a filter, voxels holds the mapped values, not the input.
void convert_file(const std::string& input, const std::string& output, const cube_enc_opts& opts,
                  std::vector<char>& voxels, std::vector<std::uint8_t>& chroma) {
  std::int64_t w = 0, h = 0, d = 0;
  const cube_type t = decode(voxels, input, w, h, d);
  durable_output out(output);
  if (!out.open()) report("Failed to open output file.\n", output, ": ", std::strerror(errno));
  file_writer writer(out.file());
  if (t == cube_type::u8)
    encode<std::uint8_t>(writer, reinterpret_cast<std::uint8_t*>(voxels.data()), chroma, w, h, d, opts);
  else
    encode<std::uint16_t>(writer, reinterpret_cast<std::uint16_t*>(voxels.data()), chroma, w, h, d, opts);
  // place() comes after these checks, so a file that failed to sync or close is not renamed.
  if (!out.sync() || !out.close()) report("Failed to close file.");
  if (!out.place()) report("Failed to rename the output file.");
}

void compare(const std::string& a, const std::string& b, std::ostream& out) {
  std::vector<char> va, vb;
  std::int64_t wa = 0, ha = 0, da = 0, wb = 0, hb = 0, db = 0;
  const cube_type ta = decode(va, a, wa, ha, da);
  const cube_type tb = decode(vb, b, wb, hb, db);
  if (ta != tb || wa != wb || ha != hb || da != db) report("images differ in voxel type or size");
  const bool sixteen = ta == cube_type::u16;
  std::vector<std::int64_t> counts(sixteen ? 65536 : 256);
  const std::size_t n = static_cast<std::size_t>(wa * ha * da);
  if (sixteen)
    count_differences<std::uint16_t>(va.data(), vb.data(), n, counts);
  else
    count_differences<std::uint8_t>(va.data(), vb.data(), n, counts);
  for (std::size_t j = 0; j < counts.size(); ++j) {
    if (counts[j] == 0) continue;
    // A wrapped 65533 is printed as -3, while 30000 stays positive. 8-bit differences keep their
    // wrapped form, 0 to 255.
    const long long shown = sixteen && j > 30000 ? static_cast<long long>(j) - 65536 : static_cast<long long>(j);
    out << shown << ' ' << counts[j] << '\n';
  }
}

void convert_to_nrrd(const std::string& input, const std::string& output) {
  opened_image im = open_image(input);
  const cube_type t = im.loader->type();
  if (!cube_type_in_block(t)) report("Voxel type not supported");
  cube c(t, u32_sizes(*im.loader));
  // The cube's own strides are used here and in finish_impl, so nothing in this function assumes
  // packed rows.
  im.loader->load(c.data(), static_cast<std::int64_t>(c.ystride()), static_cast<std::int64_t>(c.zstride()));
  durable_output out(output);
  if (!out.open()) report("Cannot open file\n", output, ": ", std::strerror(errno));
  // The header and the gzip body go through a std::ostream over the file.
  struct file_buf : std::streambuf {
    std::FILE* f;
    explicit file_buf(std::FILE* file) : f(file) {}
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      return std::fputc(c, f) == EOF ? traits_type::eof() : c;
    }
    // A short fwrite returns a smaller count, which makes the ostream set its bad bit; the check
    // of os after finish_impl relies on that.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), f));
    }
  } buf(out.file());
  std::ostream os(&buf);
  nrrd_output nrrd(os, true);
  nrrd.finish_impl(c.data(), t, c.sizes(), c.ystride(), c.zstride(), nullptr, nullptr);
  if (!os) report("Failed to write body.");
  if (!out.sync() || !out.close()) report("Failed to close file.");
  if (!out.place()) report("Failed to rename the output file.");
}

}  // namespace tulk::convert
