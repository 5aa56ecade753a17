/*
 * Parses and checks lists of node ids. parse_diff_line() holds the whole grammar; read_diff_file()
 * runs it to collect ids, while check_diff_files() runs it into a scratch list and adds the place
 * of a fault to the message. Both open files in binary mode, so the parser removes the CR itself.
 */
#include "vivev/diff-file.hh"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "corelib/print.hh"

namespace tulk::vivev {

namespace {

// A plain decimal number at the start of s (digits only, 32 bits); the
// characters after it, or nullptr when there is none or it is too large.
const char* parse_id(const char* b, const char* e, node_id& out) {
  if (b == e || *b < '0' || *b > '9') return nullptr;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(b, e, v);
  // 4294967296 is one too large and fails here, leaving out as it was.
  if (ec != std::errc{}) return nullptr;
  out = v;
  return p;
}

}  // namespace

// The leading sign is judged after the numbers, which decides the message: "x" gives "cannot parse
// line", but "x5" and "!5/6" give "wrong diff format".
void parse_diff_line(std::string_view line, std::vector<node_id>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  const char kind = line.front();
  const char* e = line.data() + line.size();
  node_id n = 0, m = 0;
  const char* p = parse_id(line.data() + 1, e, n);
  if (!p) throw std::runtime_error("cannot parse line");
  if (p == e) {
    if (kind != '+' && kind != '-' && kind != '!') throw std::runtime_error("wrong diff format");
    out.push_back(n);
    return;
  }
  if (*p != '/') throw std::runtime_error("cannot parse line 2");
  p = parse_id(p + 1, e, m);
  if (!p) throw std::runtime_error("cannot parse line 3");
  if (p != e) throw std::runtime_error("cannot parse line 4");
  if (kind != '+' && kind != '-') throw std::runtime_error("wrong diff format");
  // Appended only after the last check, so a refused pair does not leave its first id behind.
  out.push_back(n);
  out.push_back(m);
}

void read_diff_file(const std::string& path, std::vector<node_id>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("failed to read file");
  std::string line;
  while (std::getline(in, line)) parse_diff_line(line, out);
  // getline also stops on a read error; only end of file marks a complete read. Ids from earlier
  // lines stay in out when this throws.
  if (in.bad() || !in.eof()) throw std::runtime_error("failed to read file");
}

void check_diff_files(const std::vector<std::string>& paths) {
  std::vector<node_id> scratch;
  for (const std::string& path : paths) {
    // Cleared so that the message cannot carry the reason of an earlier failure.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(str_glue("failed to read file\n", path, ": ", std::strerror(errno)).str());
    std::string line;
    // Empty lines count too, so n matches the line number an editor shows.
    for (std::size_t n = 1; std::getline(in, line); ++n) {
      try {
        parse_diff_line(line, scratch);
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(str_glue(e.what(), "\n", path, ": line ", n).str());
      }
      scratch.clear();
    }
    if (in.bad() || !in.eof()) throw std::runtime_error(str_glue("failed to read file\n", path).str());
  }
}

}  // namespace tulk::vivev
