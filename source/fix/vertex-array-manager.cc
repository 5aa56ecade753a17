#include "fix/vertex-array-manager.hh"

namespace tulk::gl {

unsigned lookup_tier(std::size_t n) {
  // Entry i holds the bit length of i, so entry n-1 is the tier of n.
  static const auto tbl = [] {
    std::array<std::uint32_t, 1024> t{};
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i / 2] + 1;
    return t;
  }();
  TULK_INVARIANT(n >= 1 && n <= tbl.size());
  return tbl[n - 1];
}

}  // namespace tulk::gl
