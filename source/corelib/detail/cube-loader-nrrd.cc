// The NRRD cube loader: attached headers, raw or gzip data, either byte
// order. Fields other than type, encoding, dimension, sizes and endian are
// accepted and ignored.
#include <charconv>
#include <cstring>
#include <ios>
#include <string>
#include <system_error>
#include <vector>

#include "corelib/cube-loader.hh"
#include "corelib/streambuf.hh"

namespace tulk {

namespace {

// Throws for a header that cannot be used. As it never returns, callers can put it last in a
// branch or a switch case with nothing after it.
[[noreturn]] void header_error(const char* what) {
  throw std::system_error(std::make_error_code(std::errc::invalid_argument), what);
}

[[noreturn]] void stream_error() { throw std::system_error(std::make_error_code(std::io_errc::stream)); }

struct TypeName {
  const char* name;
  cube_type type;
};

// Spellings are compared exactly, case included, after normalised() has squeezed the blanks, so
// "unsigned   char" still finds its entry.
constexpr TypeName kTypeNames[] = {
    {"signed char", cube_type::i8},
    {"int8", cube_type::i8},
    {"int8_t", cube_type::i8},
    {"uchar", cube_type::u8},
    {"unsigned char", cube_type::u8},
    {"uint8", cube_type::u8},
    {"uint8_t", cube_type::u8},
    {"short", cube_type::i16},
    {"short int", cube_type::i16},
    {"signed short", cube_type::i16},
    {"signed short int", cube_type::i16},
    {"int16", cube_type::i16},
    {"int16_t", cube_type::i16},
    {"ushort", cube_type::u16},
    {"unsigned short", cube_type::u16},
    {"unsigned short int", cube_type::u16},
    {"uint16", cube_type::u16},
    {"uint16_t", cube_type::u16},
    {"int", cube_type::i32},
    {"signed int", cube_type::i32},
    {"int32", cube_type::i32},
    {"int32_t", cube_type::i32},
    {"uint", cube_type::u32},
    {"unsigned int", cube_type::u32},
    {"uint32", cube_type::u32},
    {"uint32_t", cube_type::u32},
    {"longlong", cube_type::i64},
    {"long long", cube_type::i64},
    {"long long int", cube_type::i64},
    {"signed long long", cube_type::i64},
    {"signed long long int", cube_type::i64},
    {"int64", cube_type::i64},
    {"int64_t", cube_type::i64},
    {"ulonglong", cube_type::u64},
    {"unsigned long long", cube_type::u64},
    {"unsigned long long int", cube_type::u64},
    {"uint64", cube_type::u64},
    {"uint64_t", cube_type::u64},
    {"float", cube_type::f32},
    {"double", cube_type::f64},
};

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of white space become one blank; none at either end.
std::string normalised(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (is_space(c)) {
      // A blank is added only after a non-blank character, which drops leading white space and
      // squeezes runs: " unsigned \t char " becomes "unsigned char " here, and the last blank is
      // popped after the loop.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The value after a field name at the start of the line.
bool field(std::string_view line, std::string_view name, std::string& value) {
  // The name is passed with its colon, so "type:" cannot match a longer field name that begins
  // with "type". On a mismatch the value is left alone and the next name can be tried.
  if (!line.starts_with(name)) return false;
  value = normalised(line.substr(name.size()));
  return true;
}

// A whole text as a number, or false.
template <class T>
bool whole_number(std::string_view s, T& v) {
  // from_chars skips no blanks and takes no plus sign. Overflow comes back in ec, and p must reach
  // the end, so "12x" is refused instead of being read as 12.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Reverses the bytes of each whole word in the first n bytes. The words go through memcpy because
// a row may start at an address not aligned for U.
template <class U>
void swap_words(char* row, std::size_t n, U (*swap)(U)) {
  for (std::size_t i = 0; i + sizeof(U) <= n; i += sizeof(U)) {
    U v;
    std::memcpy(&v, row + i, sizeof(U));
    v = swap(v);
    std::memcpy(row + i, &v, sizeof(U));
  }
}

void swap_row(char* row, std::size_t n, unsigned bytes) {
  switch (bytes) {
    case 1: return;
    case 2: return swap_words<std::uint16_t>(row, n, [](std::uint16_t v) { return __builtin_bswap16(v); });
    case 4: return swap_words<std::uint32_t>(row, n, [](std::uint32_t v) { return __builtin_bswap32(v); });
    case 8: return swap_words<std::uint64_t>(row, n, [](std::uint64_t v) { return __builtin_bswap64(v); });
    default: throw std::runtime_error("Unknown size");
  }
}

}  // namespace

class [[gnu::visibility("hidden")]] NrrdLoader final : public cube_loader {
 public:
  explicit NrrdLoader(Streambuf& file);

 private:
  // The next line without its LF (or CR LF); false at the end of input
  // before any byte of a line.
  bool read_line(std::string& line);
  void header_line(const std::string& line);
  void do_load(char* buf, std::int64_t ystride, std::int64_t zstride) override;

  // Stream offset of the first data byte; -1 until the header has been read, which do_load()
  // treats as a stream error.
  std::streamoff _data_start = -1;
  // 0 means that no dimension line has been seen; header_line() accepts only 1 to 3.
  unsigned _dimension = 0;
  bool _gzip = false;
  bool _little = true;
  // Header state until the empty line.
  cube_type _header_type = cube_type::unknown;
  // Axes beyond the dimension keep size 1, so a two-dimensional image loads as a cube of one
  // slice.
  std::array<std::int64_t, 3> _header_sizes{1, 1, 1};
  bool _have_sizes = false;
};

// Reads the header up to its empty line and leaves the voxels for do_load(). Type, dimension and
// sizes must be given; without their lines, encoding stays raw and byte order little-endian.
NrrdLoader::NrrdLoader(Streambuf& file) : cube_loader(file) {
  std::string line;
  if (!read_line(line)) header_error("no header");
  // Only the prefix is compared, so whatever follows it on the line, such as a format version, is
  // accepted.
  if (!line.starts_with("NRRD")) header_error("wrong header");
  for (;;) {
    if (!read_line(line)) header_error("no data");
    if (line.empty()) break;
    if (line[0] != '#') header_line(line);
  }
  if (_dimension == 0) header_error("no dimension");
  if (!_have_sizes) header_error("no sizes");
  if (_header_type == cube_type::unknown) header_error("no type");
  // Sizes were checked one by one in header_line(); this judges them together with the voxel
  // width. Both failing cases throw, so neither runs on into the next.
  switch (check_cube_sizes(_header_sizes, cube_type_bytes(_header_type))) {
    case cube_sizes_check::ok: break;
    case cube_sizes_check::wrong_size: header_error("wrong sizes");
    case cube_sizes_check::too_large: header_error("image too large");
  }
  // The read position is now just past the empty line. Keeping it lets do_load() seek back, so
  // loading does not depend on where the stream was left.
  _data_start = _file.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  // The narrowing loses nothing: header_line() refused negative sizes and those of 2^31 or more.
  set_info(_header_type, {static_cast<std::int32_t>(_header_sizes[0]), static_cast<std::int32_t>(_header_sizes[1]),
                          static_cast<std::int32_t>(_header_sizes[2])});
}

bool NrrdLoader::read_line(std::string& line) {
  using traits = std::streambuf::traits_type;
  line.clear();
  for (;;) {
    int c = _file.sbumpc();
    // A last line without LF still counts if it has any bytes; the call after it returns false.
    if (c == traits::eof()) return !line.empty();
    if (c == '\n') {
      // A header written with CR LF ends at its "\r" line too, instead of
      // running on into the data.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line += traits::to_char_type(c);
  }
}

// Applies one header line to the header state. A field given twice takes its last value, and a
// line that matches no branch changes nothing.
void NrrdLoader::header_line(const std::string& line) {
  std::string v;
  if (field(line, "type:", v)) {
    for (const auto& t : kTypeNames)
      if (v == t.name) {
        _header_type = t.type;
        return;
      }
    header_error("wrong type");
  } else if (field(line, "encoding:", v)) {
    if (v == "gzip") _gzip = true;
    else if (v == "raw") _gzip = false;
    else header_error("wrong encoding");
  } else if (field(line, "dimension:", v)) {
    unsigned d;
    if (!whole_number(v, d) || d < 1 || d > 3) header_error("wrong dimension");
    _dimension = d;
  } else if (field(line, "sizes:", v)) {
    // The dimension says how many numbers to expect, so its line must come before the sizes line.
    if (_dimension == 0) header_error("wrong sizes");
    // With dimension 2, "sizes: 64 32" gives {64, 32, 1}.
    std::array<std::int64_t, 3> sizes{1, 1, 1};
    std::string_view rest = v;
    for (unsigned a = 0; a < _dimension; a++) {
      std::size_t blank = rest.find(' ');
      std::string_view item = rest.substr(0, blank);
      // Zero is a legal size and gives a cube without voxels. The upper bound keeps each size
      // within std::int32_t.
      if (!whole_number(item, sizes[a]) || sizes[a] < 0 || sizes[a] >= (std::int64_t{1} << 31))
        header_error("wrong sizes");
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      // The count must match the dimension exactly. With dimension 3, "4 5" fails here at a = 1
      // because no blank is left, and "4 5 6 7" fails on the next line at a = 2 because one still
      // is.
      if (blank == std::string_view::npos && a + 1 < _dimension) header_error("wrong sizes");
      if (blank != std::string_view::npos && a + 1 == _dimension) header_error("wrong sizes");
    }
    _header_sizes = sizes;
    _have_sizes = true;
  } else if (field(line, "endian:", v)) {
    if (v == "little") _little = true;
    else if (v == "big") _little = false;
    else header_error("wrong endian");
  }
}

// Fills the caller's buffer row by row, leaving any gap between rows or slices untouched. An error
// part way leaves the earlier rows written.
void NrrdLoader::do_load(char* buf, std::int64_t ystride, std::int64_t zstride) {
  if (_data_start < 0 || _file.pubseekpos(_data_start, std::ios_base::in) != _data_start) stream_error();
  std::unique_ptr<Streambuf> inflated;
  if (_gzip) {
    // The filter is made after the seek because the compressed data begins at _data_start, not at
    // the start of the file.
    inflated = Streambuf::inputFilter(_file, "gzip");
    if (!inflated) stream_error();
  }
  std::streambuf& in = inflated ? static_cast<std::streambuf&>(*inflated) : _file;
  const unsigned bytes = cube_type_bytes(_type);
  // Bytes in one row without padding: 100 voxels of u16 make 200. ystride may be larger.
  const std::streamsize row = static_cast<std::streamsize>(bytes) * _sizes[0];
  // Without voxels there are no rows to visit: sizes such as 0 x 2^31 x 2^31
  // must not spin through 2^62 empty rows.
  const std::int32_t depth = row > 0 && _sizes[1] > 0 ? _sizes[2] : 0;
  for (std::int32_t z = 0; z < depth; z++)
    for (std::int32_t y = 0; y < _sizes[1]; y++) {
      char* dst = buf + z * zstride + y * ystride;
      if (in.sgetn(dst, row) != row) stream_error();
      // Swapping is done in place once the row is complete; row is a multiple of bytes, so no
      // partial word remains.
      if (!_little) swap_row(dst, static_cast<std::size_t>(row), bytes);
    }
  if (inflated) inflated->close();
}

std::unique_ptr<cube_loader> make_cube_loader_nrrd(Streambuf& file) { return std::make_unique<NrrdLoader>(file); }

}  // namespace tulk
