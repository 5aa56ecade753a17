/*
 * Reads the file line by line, then goes over the vertices once more to fill in their normals.
 * load_mesh gets each line from next_line and has a LineReader split it; positions and triangles
 * go straight into the result, while normals wait in a list of their own until the last line is
 * read. Until then a vertex's norm field is only a flag for a position that is not a number.
 * Malformed input ends in an exception from fail, so a partial mesh is not returned.
 */
#include "show/mesh-load.hh"

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "corelib/model.hh"
#include "corelib/print.hh"

namespace tulk::show {
namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One line being read, with the reading position.
class LineReader {
 public:
  // Keeps a reference, not a copy: the line must outlive the reader and stay unchanged meanwhile.
  explicit LineReader(const std::string& line) : _s(line) {}

  // Must be the first call, as the word is cut from the start of the line. A line that begins with
  // white space gives an empty word, which load_mesh refuses.
  std::string keyword() {
    while (_i < _s.size() && !is_space(_s[_i])) ++_i;
    return _s.substr(0, _i);
  }

  double number() {
    lead_space("failed to parse double");
    const char* start = _s.c_str() + _i;
    char* end = nullptr;
    // strtod does not clear errno on success; a stale ERANGE would make a literal "inf" look like
    // an overflow.
    errno = 0;
    const double v = std::strtod(start, &end);
    if (end == start) fail("failed to parse double");
    // Out of range is an error; a tiny value that underflows is not.
    if (errno == ERANGE && std::isinf(v)) fail("failed to parse double");
    _i += static_cast<std::size_t>(end - start);
    return v;
  }

  std::uint64_t reference() {
    lead_space("failed to parse uint");
    const char* start = _s.c_str() + _i;
    // strtoull would accept a minus sign and wrap the value round, so it is refused first.
    if (*start == '-') fail("Invalid vertex reference: ");
    if (!std::isdigit(static_cast<unsigned char>(*start))) fail("failed to parse uint");
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(start, &end, 10);
    // Indices are stored in 32 bits.
    if (errno == ERANGE || v > UINT32_MAX) fail("failed to parse uint");
    _i += static_cast<std::size_t>(end - start);
    // The texture and normal parts of v/vt/vn are not used.
    while (_i < _s.size() && !is_space(_s[_i])) ++_i;
    return v;
  }

  void skip_space() {
    while (_i < _s.size() && is_space(_s[_i])) ++_i;
  }
  bool at_end() const { return _i == _s.size(); }

 private:
  // Values are separated by white space.
  void lead_space(const char* glued) {
    if (_i >= _s.size()) fail("Wrong number of coords: ");
    // For "1x 2" the first number stops at the x, and the next call finds it here.
    if (!is_space(_s[_i])) fail(glued);
    skip_space();
    if (_i >= _s.size()) fail("Wrong number of coords: ");
  }

  const std::string& _s;
  std::size_t _i = 0;
};

std::array<double, 3> three_numbers(LineReader& r) {
  std::array<double, 3> v{};
  for (double& d : v) d = r.number();
  // Anything after the third number refuses the line, even a trailing space.
  if (!r.at_end()) fail("Wrong number of coords: ");
  return v;
}

// Scales -1 to 1 onto -511 to 511 and keeps the low ten bits in two's complement: 1 becomes 0x1ff,
// -1 becomes 0x201.
std::uint32_t pack10(double c) {
  const auto v = static_cast<std::int32_t>(std::lround(c * 511));
  return static_cast<std::uint32_t>(v) & 0x3ffu;
}

// A line without its line feed; false at the end. A line longer than
// 64 KiB (a file that is no text, a device without end) fails as a read
// rather than fill the memory.
bool next_line(std::istream& in, std::string& line) {
  constexpr std::size_t max_line = std::size_t{1} << 16;
  line.clear();
  std::streambuf* sb = in.rdbuf();
  for (;;) {
    int c = 0;
    try {
      c = sb->sbumpc();
    } catch (const std::exception&) {
      fail("Failed to read line");  // the file buffer's own read error
    }
    if (c == std::char_traits<char>::eof()) {
      // Reading from the buffer directly does not set the stream's state, and load_mesh checks
      // eof() after its loop.
      in.setstate(std::ios::eofbit);
      // A last line without a line feed still counts; the call after it finds nothing and returns
      // false.
      return !line.empty();
    }
    if (c == '\n') return true;
    if (line.size() == max_line) fail("Failed to read line");
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace

// x goes to bits 20-29, y to 10-19, z to 0-9, and the top two stay 0: (1, 0, 0) gives 0x1ff00000.
std::uint32_t pack_normal(double x, double y, double z) { return pack10(x) << 20 | pack10(y) << 10 | pack10(z); }

MeshData load_mesh(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("Failed to open");
  MeshData out;
  auto& [verts, indices] = out;
  std::vector<std::array<double, 3>> normals;
  std::string line;
  while (next_line(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    LineReader r(line);
    const std::string key = r.keyword();
    if (key == "o" || key == "g" || key == "s" || key == "mtllib" || key == "usemtl") continue;
    if (key == "v") {
      const auto p = three_numbers(r);
      const node_attr a(p[0], p[1], p[2]);
      // Noted now because the integer position cannot hold a NaN.
      const bool nan = std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]);
      verts.push_back({a.ipos, nan ? 1u : 0u});
    } else if (key == "vn") {
      normals.push_back(three_numbers(r));
    } else if (key == "f") {
      std::array<std::uint64_t, 3> ref{};
      for (auto& v : ref) {
        v = r.reference();
        // References count from 1 and reach only vertices already read: after five "v" lines, 5 is
        // accepted and 6 refused.
        if (v == 0 || v > verts.size()) fail("Invalid vertex reference: ");
      }
      r.skip_space();
      if (!r.at_end()) fail("Wrong number of coords: ");
      bool dropped = false;
      for (const auto v : ref) dropped = dropped || verts[v - 1].norm != 0;
      if (dropped) continue;
      for (const auto v : ref) indices.push_back(static_cast<std::uint32_t>(v - 1));
    } else {
      fail("Unknown line: ");
    }
  }
  if (!in.eof()) fail("Failed to read line");
  print("nv: ", verts.size(), "; ni: ", indices.size());
  if (verts.empty() || indices.empty()) return out;
  // Flagged vertices keep their place and count here too, so ranks still match. Surplus normals
  // are ignored.
  if (normals.size() < verts.size()) fail("Missing normal: ");
  for (std::size_t i = 0; i < verts.size(); ++i) {
    if (verts[i].norm != 0) continue;
    const auto& n = normals[i];
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    std::array<double, 3> u{};
    for (std::size_t k = 0; k < 3; ++k) {
      u[k] = n[k] / len;
      // A zero-length normal gives 0/0; it is packed as 0, since lround has no defined result for
      // NaN.
      if (std::isnan(u[k])) u[k] = 0;
    }
    verts[i].norm = pack_normal(u[0], u[1], u[2]);
  }
  return out;
}

}  // namespace tulk::show
