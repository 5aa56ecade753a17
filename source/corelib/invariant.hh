// Always-on assertions for internal invariants and caller preconditions:
// they stay active in release builds (NDEBUG), print the file, line and
// expression to stderr and abort the process.
#pragma once

namespace tulk {

[[noreturn]] void invariant_failed(const char* file, int line, const char* expr) noexcept;

}  // namespace tulk

#define TULK_INVARIANT(expr) \
  ((expr) ? static_cast<void>(0) : ::tulk::invariant_failed(__FILE__, __LINE__, #expr))
