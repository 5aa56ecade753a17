// The V3D raw-stack and packed-stack cube loaders: one channel of 8-bit or
// 16-bit little-endian voxels after a 43-byte header. The packed body is a
// run of codes (literal, difference and repeat runs) that decodes to the
// bytes of the raw body.
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <string>

#include "corelib/cube-loader.hh"
#include "corelib/print.hh"
#include "corelib/streambuf.hh"

namespace tulk {

namespace {

constexpr std::size_t kHeader = 43;
constexpr std::size_t kMagic = 25;
// The format key and the byte order letter, indexed by the packed flag.
constexpr const char* kMagics[2] = {"raw_image_stack_by_hpengL", "v3d_volume_pkbitdf_encodL"};

std::uint32_t le32(const unsigned char* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

class [[gnu::visibility("hidden")]] V3dLoader final : public cube_loader {
 public:
  V3dLoader(Streambuf& file, bool packed);

 private:
  // One code of 8-bit (B = 1) or 16-bit (B = 2) data decoded into _outbuf;
  // the number of bytes produced, 0 on failure.
  template <int B>
  std::size_t extract(int code);
  void do_load(char* buf, std::int64_t ystride, std::int64_t zstride) override;
  void do_load_raw(char* buf, std::int64_t ystride, std::int64_t zstride);
  void do_load_comp(char* buf, std::int64_t ystride, std::int64_t zstride);
  // Reads n payload bytes into `to` (_in, or _outbuf for a literal run);
  // false when the stream ends first.
  bool payload(std::size_t n, std::string& to);
  bool payload(std::size_t n) { return payload(n, _in); }
  template <int B>
  std::size_t difference(unsigned n);
  template <int B>
  std::size_t repeat(unsigned n);
  bool more_to_read() { return _file.sgetc() != std::streambuf::traits_type::eof(); }

  bool _packed;
  std::int32_t _prev = -1;  // -1: no value yet
  std::string _outbuf;
  std::string _in;
  std::size_t _consumed = 0;  // body bytes read (the stream position less the header)
};

V3dLoader::V3dLoader(Streambuf& file, bool packed) : cube_loader(file), _packed(packed) {
  unsigned char h[kHeader];
  if (_file.sgetn(reinterpret_cast<char*>(h), kHeader) != static_cast<std::streamsize>(kHeader))
    report("failed to read file header");
  if (std::memcmp(h, kMagics[packed], kMagic) != 0) report("wrong file header");
  unsigned data_type = h[25] | unsigned{h[26]} << 8;
  cube_type type;
  if (data_type == 1) type = cube_type::u8;
  else if (data_type == 2) type = cube_type::u16;
  else report("wrong type");
  std::array<std::int64_t, 3> sizes;
  for (int a = 0; a < 3; a++) sizes[a] = static_cast<std::int32_t>(le32(h + 27 + 4 * a));
  switch (check_cube_sizes(sizes, cube_type_bytes(type))) {
    case cube_sizes_check::ok: break;
    case cube_sizes_check::wrong_size: report("wrong size");
    case cube_sizes_check::too_large: report("image too large");
  }
  set_info(type, {static_cast<std::int32_t>(sizes[0]), static_cast<std::int32_t>(sizes[1]),
                  static_cast<std::int32_t>(sizes[2])});
}

void V3dLoader::do_load(char* buf, std::int64_t ystride, std::int64_t zstride) {
  if (_file.pubseekpos(kHeader, std::ios_base::in) == std::streampos(-1)) report("failed to seek");
  if (_packed)
    do_load_comp(buf, ystride, zstride);
  else
    do_load_raw(buf, ystride, zstride);
}

void V3dLoader::do_load_raw(char* buf, std::int64_t ystride, std::int64_t zstride) {
  const std::streamsize row = static_cast<std::streamsize>(cube_type_bytes(_type)) * _sizes[0];
  // Without voxels there are no rows to visit: sizes such as 0 x 2^31 x 2^31
  // must not spin through 2^62 empty rows.
  const std::int32_t depth = row > 0 && _sizes[1] > 0 ? _sizes[2] : 0;
  for (std::int32_t z = 0; z < depth; z++)
    for (std::int32_t y = 0; y < _sizes[1]; y++)
      if (_file.sgetn(buf + z * zstride + y * ystride, row) != row) report("failed to read stride");
  if (more_to_read()) report("more to read");
}

void V3dLoader::do_load_comp(char* buf, std::int64_t ystride, std::int64_t zstride) {
  using traits = std::streambuf::traits_type;
  const std::size_t row = std::size_t{cube_type_bytes(_type)} * static_cast<std::size_t>(_sizes[0]);
  std::size_t p = 0;        // next unread byte of _outbuf
  std::size_t decoded = 0;  // bytes produced by all codes
  const std::int32_t depth = row > 0 && _sizes[1] > 0 ? _sizes[2] : 0;  // no empty rows to visit
  for (std::int32_t z = 0; z < depth; z++)
    for (std::int32_t y = 0; y < _sizes[1]; y++) {
      char* dst = buf + z * zstride + y * ystride;
      for (std::size_t t = 0; t < row;) {
        if (p < _outbuf.size()) {
          std::size_t m = std::min(_outbuf.size() - p, row - t);
          std::memcpy(dst + t, _outbuf.data() + p, m);
          p += m;
          t += m;
          continue;
        }
        std::size_t at = kHeader + _consumed;  // the code's offset in the file
        int code = _file.sbumpc();
        if (code == traits::eof()) {
          // The rest of the block would be whatever it held before.
          std::fputs("premature eof\n", stderr);
          report("premature eof");
        }
        _consumed++;
        std::size_t n = _type == cube_type::u8 ? extract<1>(code) : extract<2>(code);
        if (n == 0) {
          std::fprintf(stderr, "failed: %06zx:%06zx %04x\n", at, decoded + kHeader, static_cast<unsigned>(_prev));
          throw std::logic_error("failed to extract");
        }
        decoded += n;
        p = 0;
      }
    }
  if (more_to_read()) report("more to read");
  const std::size_t total = row * static_cast<std::size_t>(_sizes[1]) * static_cast<std::size_t>(_sizes[2]);
  if (decoded != total) {
    std::fprintf(stderr, "total: %zd!=%zd\n", static_cast<ssize_t>(decoded), static_cast<ssize_t>(total));
    report("raw size not correct");
  }
}

bool V3dLoader::payload(std::size_t n, std::string& to) {
  to.resize(n);
  std::streamsize got = _file.sgetn(to.data(), static_cast<std::streamsize>(n));
  _consumed += static_cast<std::size_t>(got);
  return got == static_cast<std::streamsize>(n);
}

template <int B>
std::size_t V3dLoader::extract(int code) {
  if (code < 0 || code > 255) return 0;
  if constexpr (B == 1) {
    if (code <= 32) {
      if (!payload(static_cast<std::size_t>(code) + 1, _outbuf)) return 0;
      _prev = static_cast<unsigned char>(_outbuf.back());
      return _outbuf.size();
    }
    if (code <= 127) return difference<1>(static_cast<unsigned>(code) - 32);
    return repeat<1>(static_cast<unsigned>(code) - 127);
  } else {
    if (code <= 31) {
      if (!payload(2 * (static_cast<std::size_t>(code) + 1), _outbuf)) return 0;
      std::size_t k = _outbuf.size();
      _prev = static_cast<unsigned char>(_outbuf[k - 2]) | static_cast<unsigned char>(_outbuf[k - 1]) << 8;
      return k;
    }
    if (code <= 95) return difference<2>(static_cast<unsigned>(code) - 31);
    if (code >= 224) return repeat<2>(static_cast<unsigned>(code) - 222);
    return 0;
  }
}

template <int B>
std::size_t V3dLoader::difference(unsigned n) {
  if (_prev == -1) return 0;
  constexpr unsigned bits = B == 1 ? 2 : 3;
  if (!payload((bits * n + 7) / 8)) return 0;
  _outbuf.resize(n * B);
  // Wrapping arithmetic: the sum is kept unreduced, as a 32-bit value.
  std::uint32_t sum = static_cast<std::uint32_t>(_prev);
  const auto* in = reinterpret_cast<const unsigned char*>(_in.data());
  for (unsigned i = 0; i < n; i++) {
    unsigned field;
    if constexpr (B == 1) {
      field = in[i / 4] >> (2 * (i % 4)) & 3;
      sum += field == 3 ? std::uint32_t(-1) : field;
      _outbuf[i] = static_cast<char>(sum & 0xff);
    } else {
      // Fields run from the most significant bit of the first byte on.
      unsigned bit = 3 * i;
      unsigned two = unsigned{in[bit / 8]} << 8 | (bit / 8 + 1 < _in.size() ? in[bit / 8 + 1] : 0u);
      field = two >> (13 - bit % 8) & 7;
      sum += field <= 4 ? field : 0u - (field - 4);  // 5, 6, 7: -1, -2, -3
      _outbuf[2 * i] = static_cast<char>(sum & 0xff);
      _outbuf[2 * i + 1] = static_cast<char>(sum >> 8 & 0xff);
    }
  }
  _prev = static_cast<std::int32_t>(sum);
  return _outbuf.size();
}

template <int B>
std::size_t V3dLoader::repeat(unsigned n) {
  if (!payload(B)) return 0;
  _outbuf.resize(n * B);
  for (unsigned i = 0; i < n; i++) std::memcpy(_outbuf.data() + i * B, _in.data(), B);
  const auto* v = reinterpret_cast<const unsigned char*>(_in.data());
  _prev = B == 1 ? v[0] : v[0] | v[1] << 8;
  return _outbuf.size();
}

std::unique_ptr<cube_loader> make_cube_loader_v3d(Streambuf& file, bool packed) {
  return std::make_unique<V3dLoader>(file, packed);
}

}  // namespace tulk
