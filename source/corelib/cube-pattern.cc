// URL pattern substitution.
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <string>

#include "corelib/cube.hh"
#include "corelib/print.hh"

namespace tulk {

namespace {

constexpr std::size_t kMaxFormat = 15;  // with its '%'
constexpr std::size_t kBuffer = 32;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The number of a run of digits, saturated well above any useful width.
unsigned digits_value(const std::string& s, std::size_t& i) {
  unsigned v = 0;
  for (; i < s.size() && is_digit(s[i]); i++) v = v < 100000 ? v * 10 + static_cast<unsigned>(s[i] - '0') : v;
  return v;
}

// Only %[#0 +-]*[0-9]*(\.[0-9]*)?[uoxX] is handed to the formatter: no
// length modifiers, no other conversions, no '*'. Sets `wide` when the width
// or the precision alone makes the text longer than the buffer.
bool format_allowed(const std::string& f, bool& wide) {
  std::size_t i = 1;
  while (i < f.size() && std::string_view("#0 +-").find(f[i]) != std::string_view::npos) i++;
  unsigned width = digits_value(f, i), precision = 0;
  if (i < f.size() && f[i] == '.') {
    i++;
    precision = digits_value(f, i);
  }
  wide = width >= kBuffer || precision >= kBuffer;
  return i + 1 == f.size() && std::string_view("uoxX").find(f[i]) != std::string_view::npos;
}

// A C integer constant: 0x or 0X and hexadecimal digits, a leading 0 for
// octal, else decimal. Sets `end` past it; false when there is none or it
// does not fit in 32 bits.
bool parse_offset(const std::string& s, std::size_t pos, std::uint32_t& v, std::size_t& end) {
  const char* first = s.data() + pos;
  const char* last = s.data() + s.size();
  int base = 10;
  if (first < last && *first == '0') {
    base = 8;
    if (last - first > 2 && (first[1] == 'x' || first[1] == 'X') && std::isxdigit(static_cast<unsigned char>(first[2]))) {
      base = 16;
      first += 2;
    }
  }
  auto [p, ec] = std::from_chars(first, last, v, base);
  if (ec != std::errc()) return false;
  end = static_cast<std::size_t>(p - s.data());
  return true;
}

}  // namespace

std::string pattern_subst(const std::string& pattern, std::array<std::uint32_t, 3> offsets) {
  std::string out;
  out.reserve(pattern.size() + 128);
  const std::size_t n = pattern.size();
  std::size_t i = 0;
  auto unfinished = [&] {
    if (i >= n) report("no matching '>'");
  };
  while (i < n) {
    char c = pattern[i++];
    if (c != '<') {
      out += c;
      continue;
    }
    unfinished();
    if (pattern[i] == '>') {
      out += '<';
      i++;
      continue;
    }
    std::string format = "%";
    if (pattern[i] == '%') i++;
    else format += pattern[i++];
    for (;;) {
      unfinished();
      char f = pattern[i++];
      if (f == '$') break;
      if (f == '>') report("no substitute");
      if (f == '%') report("no more '%'");
      format += f;
      if (format.size() > kMaxFormat) report("pattern too long");
    }
    bool wide = false;
    if (!format_allowed(format, wide)) report("wrong conversion specifier");
    unfinished();
    char axis = pattern[i++];
    if (axis < 'x' || axis > 'z') report("invalid selector");
    std::uint32_t value = offsets[static_cast<std::size_t>(axis - 'x')];
    unfinished();
    char sign = pattern[i++];
    if (sign == '+' || sign == '-') {
      std::uint32_t delta;
      std::size_t end;
      if (!parse_offset(pattern, i, delta, end)) report("empty delta: ", pattern.substr(i));
      value = sign == '+' ? value + delta : value - delta;
      i = end;
      unfinished();
      if (pattern[i++] != '>') report("expected '>'");
    } else if (sign != '>') {
      report("invalid char");
    }
    // A width or precision of 32 or more can only give a text the buffer
    // cannot hold; the formatter is not asked to build it.
    if (wide) report("substitute text too long");
    char buf[kBuffer];
    errno = 0;
    int len = std::snprintf(buf, sizeof buf, format.c_str(), static_cast<unsigned>(value));
    if (len < 0) report("errno: ", errno);
    if (static_cast<std::size_t>(len) >= kBuffer) report("substitute text too long");
    out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
}

}  // namespace tulk
