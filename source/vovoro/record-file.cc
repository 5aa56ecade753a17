/*
 * Converts between lines of text and records, and puts a whole file on disk. The reader numbers
 * the lines, and those numbers travel with records and comments as positions, by which the writer
 * later sorts everything back into its old order. The formatter builds the line that the reader
 * takes apart, and the field check refuses what would not survive that round trip. Nothing is kept
 * between calls.
 */
#include "vovoro/record-file.hh"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unordered_set>

#include "corelib/encode.hh"
#include "corelib/file-util.hh"
#include "corelib/print.hh"

namespace tulk::record_file {
namespace {

bool is_comment(std::string_view line) { return line.empty() || line.front() == '#'; }

// Digits only, no sign, filling the field, at most 32 bits.
bool parse_u32(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Parsing stops at the first character that is not a digit, so the end test refuses "12x"; the
  // error code refuses "4294967296", one above the largest value.
  return ec == std::errc() && end == s.data() + s.size();
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

void read(std::istream& in, const texts& t, std::vector<vovoro_env::Line>& comments,
          const std::function<void(record&&)>& on_record) {
  std::unordered_set<std::string> names;
  std::string line;
  int32_t lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (is_comment(line)) {
      comments.push_back({line, lineno});
      continue;
    }
    // A missing colon is carried along as npos, so the one test of c3 covers all three. In
    // "abc:3:<32 digits>:a:b" the colons found are at 3, 5 and 38, and "a:b" stays whole as the
    // text.
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    const auto c3 = c2 == std::string::npos ? c2 : line.find(':', c2 + 1);
    if (c3 == std::string::npos) report("Too few fields: ", line);
    const std::string_view view = line;
    const std::string_view number = view.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view hex = view.substr(c2 + 1, c3 - c2 - 1);
    // Must precede parse_binary, which gets a bare pointer and cannot see where the field ends.
    if (hex.size() != 32) report(t.bad_length, line);
    record r;
    r.name = line.substr(0, c1);
    if (!names.insert(r.name).second) report("Duplicated name: ", r.name);
    if (!parse_binary(r.bytes.data(), hex.data(), 16)) report(t.bad_hex, line);
    r.text = line.substr(c3 + 1);
    if (!parse_u32(number, r.number)) report(t.bad_number, line);
    r.position = lineno;
    on_record(std::move(r));
  }
  // getline stops alike at the end and on a read error; without this test a file read halfway
  // would pass for a complete one.
  if (in.bad()) throw std::runtime_error(t.read_failed);
}

std::string format(std::string_view name, uint32_t number, const vovoro_env::bytes16& bytes, std::string_view text) {
  char hex[32];
  dump_binary(hex, bytes.data(), 16);
  std::string s;
  // 48 covers the 32 digits, three colons and up to ten digits of the number, 45 in all.
  s.reserve(name.size() + text.size() + 48);
  s.append(name).append(1, ':').append(std::to_string(number)).append(1, ':');
  s.append(hex, sizeof hex).append(1, ':').append(text);
  return s;
}

void write(const std::string& path, std::vector<piece> pieces, const texts& t) {
  // Stable, so pieces with equal positions keep the order in which they were gathered.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const piece& a, const piece& b) { return a.position < b.position; });
  std::string bytes;
  for (const piece& p : pieces) bytes.append(p.text).append(1, '\n');
  try {
    // A project's line holds its secret, hence access for the owner alone.
    write_file_atomic(path, bytes, 0600);
  } catch (const std::runtime_error& e) {
    // The helper names the failing call; keep this file's own texts and
    // the system's reason.
    const std::string_view why = e.what();
    const char* text = nullptr;
    if (why.starts_with("open(")) text = t.create_failed;
    if (why.starts_with("write(")) text = t.write_failed;
    if (why.starts_with("close(") || why.starts_with("fsync(")) text = t.close_failed;
    // A failure of another step, such as the rename, has no text here and goes on as it came.
    if (!text) throw;
    report(text, " (", why, ")");
  }
}

// A name "a:b" would shift the fields, "#a" would read back as a comment, and a line break would
// make two lines of one. Colons in the text do no harm, since the reader stops splitting after the
// third.
void check_fields(std::string_view name, std::string_view text) {
  if (name.find(':') != std::string_view::npos || name.starts_with('#') || has_line_break(name))
    report("Invalid name for the file: ", name);
  if (has_line_break(text)) throw std::runtime_error("Line break in a field.");
}

}  // namespace tulk::record_file
