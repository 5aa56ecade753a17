// Internal invariants that stay checked in release builds.
//
// TULK_INVARIANT(expr) stops the program with the file, the line and the
// expression text on standard error when expr is false. It guards against
// misuse by a caller and broken internal states only; bad data read from a
// file or a peer is reported by throwing instead.
#pragma once

namespace tulk::invariant_PRIV {
[[noreturn]] void fail(const char* file, int line, const char* expr) noexcept;
}  // namespace tulk::invariant_PRIV

#define TULK_INVARIANT(expr) \
  ((expr) ? static_cast<void>(0) : ::tulk::invariant_PRIV::fail(__FILE__, __LINE__, #expr))
