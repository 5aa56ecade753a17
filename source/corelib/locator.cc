/*
 * Splits a repository locator into its parts and checks ports and names. parse_repo() trims the
 * text, cuts it at the first slash and works on views of it, leaving the port digits to
 * parse_port(). Refusals are thrown as std::runtime_error, which parse_repo_argument() turns into
 * reported_error; check_name() returns its reason instead.
 */
#include "corelib/locator.hh"

#include <stdexcept>
#include <string_view>

#include "corelib/ascii-tables.hh"
#include "corelib/print.hh"

namespace tulk {
namespace {

bool is_alnum(char c) { return AsciiTables::char_class(static_cast<unsigned char>(c)) <= 1; }
bool is_alpha(char c) { return AsciiTables::char_class(static_cast<unsigned char>(c)) == 0; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

}  // namespace

uint16_t parse_port(const char* s, size_t n) {
  if (n == 0) fail("invalid PORT");
  uint32_t value = 0;
  bool too_big = false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < '0' || c > '9') fail("invalid PORT");
    // Adding stops once the value passes 65535, so it cannot overflow however many digits follow:
    // 70000 sets too_big at its last digit.
    if (!too_big) value = value * 10 + (c - '0');
    too_big = too_big || value > 65535;
  }
  if (too_big) fail("invalid PORT");
  if (value == 0) fail("PORT out of range");
  return static_cast<uint16_t>(value);
}

void parse_repo(const std::string& locator, std::string& user, std::string& host, uint16_t& port,
                std::string& repo) {
  std::string_view s = locator;
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  for (char c : s)
    if (is_blank(c)) fail("invalid char");

  // Later slashes belong to the repository: "h:80/a/b" gives "a/b".
  const auto g = s.find('/');
  if (g == std::string_view::npos) {
    if (s.empty()) fail("empty REPO");
    repo = s;
    return;
  }
  if (g + 1 == s.size()) fail("empty REPO");
  const std::string_view new_repo = s.substr(g + 1);

  const std::string_view before = s.substr(0, g);
  const auto a = before.find('@');
  std::string_view host_part = before;
  if (a != std::string_view::npos) {
    if (a == 0) fail("empty USER");
    // "user@/repo" names no host, so host and port keep the caller's values.
    if (a + 1 == g) {
      user = before.substr(0, a);
      repo = new_repo;
      return;
    }
    host_part = before.substr(a + 1);
  } else if (g == 0) {
    fail("empty HOST:PORT");
  }

  // The last colon separates the port, so "::1:80" gives host "::1" and port 80.
  const auto colon = host_part.rfind(':');
  if (colon == std::string_view::npos) fail("wrong HOST:PORT");
  if (colon == 0) fail("empty HOST");
  if (colon + 1 == host_part.size()) fail("empty PORT");
  const std::string_view port_text = host_part.substr(colon + 1);
  const uint16_t new_port = parse_port(port_text.data(), port_text.size());

  // Assigned only after every check has passed. The views still point into locator, so it must not
  // be the same string as user or host.
  if (a != std::string_view::npos) user = before.substr(0, a);
  host = host_part.substr(0, colon);
  port = new_port;
  repo = new_repo;
}

const char* check_name(const char* s, int len) {
  if (len < 1) return "empty";
  if (len > 1) {
    // Covers the characters between the first and the last, which have their own checks below.
    // "a..b" fails at index 2; a dot at index 1 is not compared with the first character, so "..b"
    // is refused for its first character.
    for (int i = 1; i < len - 1; ++i) {
      if (is_alnum(s[i])) continue;
      if (s[i] == '.') {
        if (i > 1 && s[i - 1] == '.') return "consecutive dots";
        continue;
      }
      return "char not in [.0-9A-Za-z]";
    }
    if (!is_alnum(s[len - 1])) return "last char not in [0-9A-Za-z]";
  }
  if (!is_alpha(s[0])) return "first char not in [A-Za-z]";
  return nullptr;
}

void parse_repo_argument(const std::string& locator, std::string& user, std::string& host, uint16_t& port,
                         std::string& repo) {
  try {
    parse_repo(locator, user, host, port, repo);
  } catch (const std::runtime_error& e) {
    throw reported_error(e.what());
  }
}

}  // namespace tulk
