// Internal invariants that stay checked in every build type.
//
// TULK_INVARIANT(expr) stops the program when expr is false, after writing
// "<file>:<line>: <function>: Assertion `<expr>' failed." to stderr, like
// assert(), but it is not switched off by NDEBUG: a broken invariant of the
// asynchronous machinery must never run on silently. Thread-safe.
#pragma once

namespace tulk {

[[noreturn]] void _invariant_failed(const char* file, int line, const char* func,
                                    const char* expr) noexcept;

}  // namespace tulk

#define TULK_INVARIANT(expr) \
  ((expr) ? static_cast<void>(0) : ::tulk::_invariant_failed(__FILE__, __LINE__, __func__, #expr))
