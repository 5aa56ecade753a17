#include "corelib/invariant.hh"

#include <cstdio>
#include <cstdlib>

namespace tulk {

void invariant_failed(const char* file, int line, const char* expr) noexcept {
  std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tulk
