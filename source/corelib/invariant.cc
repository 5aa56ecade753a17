#include "corelib/invariant.hh"

#include <cstdio>
#include <cstdlib>

namespace tulk::invariant_PRIV {

void fail(const char* file, int line, const char* expr) noexcept {
  std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tulk::invariant_PRIV
