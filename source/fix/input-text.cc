#include "fix/input-text.hh"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace tulk::fix {
namespace {

// The "C" locale, made once and kept for the process.
locale_t c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  return c;
}

// Switches this thread to the "C" locale for the scope (for sscanf, which
// has no _l form).
class scoped_c_locale {
 public:
  scoped_c_locale() : _old(uselocale(c_locale())) {}
  ~scoped_c_locale() { uselocale(_old); }
  scoped_c_locale(const scoped_c_locale&) = delete;
  scoped_c_locale& operator=(const scoped_c_locale&) = delete;

 private:
  locale_t _old;
};

// Node coordinates are 1/1024 units in 32 bits.
bool fits_coordinate(double v) { return std::isfinite(v) && std::fabs(v) * 1024.0 < 2147483647.0; }

}  // namespace

std::optional<node_id> parse_node_text(std::string_view text) {
  if (text.size() < 2 || text[0] != '@') return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<node_id>(v);
}

std::optional<std::array<double, 3>> parse_point_text(std::string_view text) {
  if (text.empty() || text[0] != '(') return std::nullopt;
  // A copy ends in a NUL, so strtod never reads past the text.
  const std::string s(text);
  const char* p = s.c_str() + 1;
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    out[i] = strtod_l(p, &end, c_locale());
    if (end == p) return std::nullopt;
    const char want = i < 2 ? ',' : ')';
    if (*end != want) return std::nullopt;
    p = end + 1;
  }
  if (p != s.c_str() + s.size()) return std::nullopt;
  for (double v : out)
    if (!fits_coordinate(v)) return std::nullopt;
  return out;
}

std::optional<std::pair<unsigned, double>> parse_noise_text(std::string_view text) {
  const std::string s(text);
  unsigned n = 0;
  double len = 0;
  const scoped_c_locale c;
  if (std::sscanf(s.c_str(), "%u %lf", &n, &len) != 2) return std::nullopt;
  return std::pair{n, len};
}

}  // namespace tulk::fix
