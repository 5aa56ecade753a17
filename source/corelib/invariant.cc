/*
 * Reports a failed invariant on stderr and aborts; the flush comes first because abort() need not
 * flush streams.
 */
#include "corelib/invariant.hh"

#include <cstdio>
#include <cstdlib>

namespace tulk {

void _invariant_failed(const char* file, int line, const char* func, const char* expr) noexcept {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tulk
