// Hand-overs between threads that ThreadSanitizer cannot see, because the
// queue that carries them lives in an uninstrumented library (Qt's event
// queue, GLib's main context): what the giving thread wrote before
// handing_over(p) counts as seen by the taking thread after taken_over(p),
// p being the handed object. Nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tulk {

inline void handing_over([[maybe_unused]] const void* handed) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(handed));
#endif
}

inline void taken_over([[maybe_unused]] const void* handed) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(handed));
#endif
}

}  // namespace tulk
