// The image catalog parser.
#include <algorithm>
#include <cmath>
#include <istream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/cube-loader.hh"
#include "corelib/cube.hh"
#include "corelib/print.hh"

namespace tulk {

namespace {

// Turns the lines of a sectioned text catalog into cube_info and mesh_info records appended to the
// caller's vectors. parse_catalog feeds each line to CatalogParser. A location, pattern or mesh
// line appends its record at once, while the section's other keys wait in _kept, because the
// record's kind decides which of them are valid. A section is checked and completed when the next
// header arrives or in end(), so end() must follow the last line. Errors go out through report(),
// and parse_catalog then drops what it had appended.
bool ends_with_ascii_nocase(std::string_view s, std::string_view lower_end) {
  if (s.size() < lower_end.size()) return false;
  s.remove_prefix(s.size() - lower_end.size());
  return std::equal(s.begin(), s.end(), lower_end.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// A key line kept until its section is complete.
struct KeptLine {
  // Errors in a kept line surface only when its section closes, when the parser's own line count
  // may have moved on.
  std::size_t number;
  std::string key, value;
};

// Numbers of one value, read as by formatted stream input in the classic
// locale; text after the last number needed is ignored.
class ValueReader {
 public:
  explicit ValueReader(const std::string& value) : _in(value) { _in.imbue(std::locale::classic()); }

  // An unsigned integer; a sign is refused, so "-1" does not wrap to 2^32-1.
  bool next(std::uint32_t& v) {
    // Blanks are skipped by hand first; otherwise peek() would see the blank in " -1" and miss the
    // sign.
    _in >> std::ws;
    if (_in.peek() == '-' || _in.peek() == '+') return false;
    // A number above 2^32-1 fails the extraction, so it is refused rather than wrapped.
    return static_cast<bool>(_in >> v);
  }
  bool next(double& v) { return static_cast<bool>(_in >> v); }

  template <class T, std::size_t N>
  bool all(std::array<T, N>& out) {
    // Filled aside, so out keeps its old contents unless all N numbers were read.
    std::array<T, N> v;
    for (auto& x : v)
      if (!next(x)) return false;
    out = v;
    return true;
  }

 private:
  std::istringstream _in;
};

class CatalogParser {
 public:
  CatalogParser(std::vector<cube_info>& cubes, std::vector<mesh_info>& meshes, std::string_view base_url)
      : _cubes(cubes), _meshes(meshes) {
    // Keeps everything up to and including the last slash: "dir/list.txt" gives "dir/". Without a
    // slash the base stays empty and relative locations are used as written.
    std::size_t slash = base_url.rfind('/');
    if (slash != std::string_view::npos) _base = base_url.substr(0, slash + 1);
  }

  void line(std::string text);
  void end() { complete_section(); }

 private:
  enum class Kind { none, cube, mesh };

  [[noreturn]] void fail(const char* what) const { report("line ", _n, what); }
  [[noreturn]] void fail(const char* what, const std::string& text) const { report("line ", _n, what, text); }

  void open_section(const std::string& text);
  void key_line(const std::string& text);
  void start_record(const std::string& key, const std::string& value);
  void complete_section();
  void apply_cube_key(const KeptLine& k, cube_info& c, bool& size_set, bool& cubesize_set) const;
  void apply_mesh_key(const KeptLine& k, mesh_info& m, bool& color_set) const;
  // Only "://" marks a value as complete; a value starting with '/' still gets the base in front.
  std::string resolve(const std::string& value) const {
    return value.find("://") != std::string::npos ? value : _base + value;
  }

  std::vector<cube_info>& _cubes;
  std::vector<mesh_info>& _meshes;
  std::string _base;
  std::size_t _n = 0;  // current line

  // The open section.
  bool _in_section = false;
  std::string _name;
  std::size_t _header = 0;
  Kind _kind = Kind::none;
  // An index rather than a pointer, so it stays good when push_back moves the records.
  std::size_t _record = 0;  // index of its record in _cubes or _meshes
  std::vector<KeptLine> _kept;
};

void CatalogParser::line(std::string text) {
  // Counted before blank and comment lines are dropped, so reported numbers match the file.
  _n++;
  // getline removes only the '\n' of a CRLF ending. This comes before the empty test, so a lone
  // '\r' counts as a blank line.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty() || text[0] == '#') return;
  if (text[0] == '[')
    open_section(text);
  else
    key_line(text);
}

void CatalogParser::open_section(const std::string& text) {
  std::size_t close = text.find(']');
  if (close == std::string::npos) fail(": no closing ']': ", text);
  // text[0] is '[', so a ']' at index 1 means "[]". Text after the bracket is ignored.
  if (close == 1) fail(": empty name: ", text);
  // Must run before the fields below are overwritten: it still needs the previous section's kind,
  // header line and kept keys.
  complete_section();
  _in_section = true;
  _name = text.substr(1, close - 1);
  _header = _n;
  _kind = Kind::none;
  _kept.clear();
}

void CatalogParser::key_line(const std::string& text) {
  if (!_in_section) fail(": not in a section");
  std::size_t eq = text.find('=');
  if (eq == std::string::npos) fail(": missing '=': ", text);
  if (eq == 0) fail(": empty key: ", text);
  // Splits at the first '=', so a value may contain more of them. Nothing is trimmed: "size =1"
  // gives the key "size " with its blank, which is later refused as unknown.
  std::string key = text.substr(0, eq), value = text.substr(eq + 1);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (key == "location" || key == "pattern" || key == "mesh")
    start_record(key, value);
  else
    _kept.push_back({_n, std::move(key), std::move(value)});
}

void CatalogParser::start_record(const std::string& key, const std::string& value) {
  // A section describes one record, so a second location, pattern or mesh line fails, even one
  // repeating the first.
  if (_kind != Kind::none) fail(": contradicting key");
  if (key == "mesh") {
    if (!ends_with_ascii_nocase(value, ".obj"))
      report("Cannot handle file type: ", value);
    mesh_info m;
    m.name = _name;
    m.location = resolve(value);
    _kind = Kind::mesh;
    _record = _meshes.size();
    _meshes.push_back(std::move(m));
    return;
  }
  // The ending runs from the last dot: "a.b.tif" gives ".tif", but "a.b/c" gives ".b/c", which
  // matches no format.
  std::size_t dot = value.rfind('.');
  if (dot == std::string::npos || cube_format_of_ending(std::string_view(value).substr(dot)) == cube_format::none)
    report("Cannot handle file type: ", value);
  cube_info c;
  c.name = _name;
  c.location = resolve(value);
  c.is_pattern = key == "pattern";
  _kind = Kind::cube;
  _record = _cubes.size();
  _cubes.push_back(std::move(c));
}

void CatalogParser::complete_section() {
  // Lets the first header, and end() on a catalog without sections, pass through here.
  if (!_in_section) return;
  if (_kind == Kind::none) report("line ", _header, ": incomplete section");
  // Last line first, so the line nearest the top of the section wins.
  if (_kind == Kind::cube) {
    cube_info& c = _cubes[_record];
    bool size_set = false, cubesize_set = false;
    // Repeated keys overwrite each other, yet each one is still parsed, so a malformed duplicate
    // fails the catalog even though its value would lose.
    for (auto k = _kept.rbegin(); k != _kept.rend(); ++k) apply_cube_key(*k, c, size_set, cubesize_set);
    if (!size_set) report("line: ", _header, ": size not set");
    if (c.is_pattern && !cubesize_set) report("line: ", _header, ": cubesize not set");
  } else {
    mesh_info& m = _meshes[_record];
    bool color_set = false;
    for (auto k = _kept.rbegin(); k != _kept.rend(); ++k) apply_mesh_key(*k, m, color_set);
    if (!color_set) report("line: ", _header, ": color not set");
  }
  _in_section = false;
}

void CatalogParser::apply_cube_key(const KeptLine& k, cube_info& c, bool& size_set, bool& cubesize_set) const {
  auto bad = [&](const char* what) { report("line ", k.number, what); };
  if (k.key == "size") {
    if (!ValueReader(k.value).all(c.sizes)) bad(": failed to parse volume size");
    size_set = true;
  } else if (k.key == "cubesize") {
    if (!c.is_pattern) bad(": cubesize not applicable");
    if (!ValueReader(k.value).all(c.cube_sizes)) bad(": failed to parse cube size");
    cubesize_set = true;
  } else if (k.key == "direction") {
    if (!ValueReader(k.value).all(c.xform.direction)) bad(": failed to parse direction");
  } else if (k.key == "origin") {
    if (!ValueReader(k.value).all(c.xform.origin)) bad(": failed to parse origin");
  } else if (k.key == "range") {
    if (!ValueReader(k.value).all(c.range)) bad(": failed to parse range");
  } else {
    bad(": unknown key");
  }
}

void CatalogParser::apply_mesh_key(const KeptLine& k, mesh_info& m, bool& color_set) const {
  auto bad = [&](const char* what) { report("line ", k.number, what); };
  if (k.key == "color") {
    ValueReader in(k.value);
    for (auto& component : m.color) {
      double v;
      if (!in.next(v)) bad(": failed to parse color");
      // Written as a negation so that a NaN, for which both comparisons are false, is refused too.
      if (!(v >= 0 && v <= 1)) bad(": value not in range [0, 1]");
      // lround rounds halves away from zero: 0.5 gives 127.5 and is stored as 128.
      component = static_cast<std::uint32_t>(std::lround(v * 255));
    }
    color_set = true;
  } else if (k.key == "direction") {
    if (!ValueReader(k.value).all(m.xform.direction)) bad(": failed to parse direction");
  } else if (k.key == "origin") {
    if (!ValueReader(k.value).all(m.xform.origin)) bad(": failed to parse origin");
  } else {
    bad(": unknown key");
  }
}

}  // namespace

void parse_catalog(std::istream& input, std::vector<cube_info>& cubes, std::vector<mesh_info>& meshes,
                   std::string_view base_url) {
  // Entries the caller already had lie below these counts and survive a failure.
  const std::size_t ncubes = cubes.size(), nmeshes = meshes.size();
  try {
    CatalogParser parser(cubes, meshes, base_url);
    std::string text;
    while (std::getline(input, text)) parser.line(std::move(text));
    // A normal end sets eof; a loop that stopped without it was cut short by a stream failure.
    if (input.bad() || !input.eof()) report("error while reading catalog file.");
    parser.end();
  } catch (...) {
    // Also removes records of sections that were already complete, so a catalog is taken whole or
    // not at all.
    cubes.erase(cubes.begin() + static_cast<std::ptrdiff_t>(ncubes), cubes.end());
    meshes.erase(meshes.begin() + static_cast<std::ptrdiff_t>(nmeshes), meshes.end());
    throw;
  }
}

}  // namespace tulk
