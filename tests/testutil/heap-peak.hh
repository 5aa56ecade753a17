// tulk_test::peak_watch: how far the heap grew at its highest, for tests
// that feed damaged input and must not allocate without bound.
//
// Include it in exactly one source file of a test program: it replaces the
// global operator new and delete with ones that count live bytes.
//
//   tulk_test::peak_watch w;
//   decode(damaged);
//   EXPECT_LT(w.growth(), 16u << 20);
//
// Threads: the counters are atomic; growth() covers every thread.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tulk_test {

namespace heap_peak_detail {

inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};

inline void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

inline void counted_free(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace heap_peak_detail

// Heap growth above the level at construction, at its highest.
class peak_watch {
 public:
  peak_watch() : _base(heap_peak_detail::g_live.load()) { heap_peak_detail::g_peak.store(_base); }
  std::size_t growth() const { return heap_peak_detail::g_peak.load() - _base; }

 private:
  std::size_t _base;
};

}  // namespace tulk_test

void* operator new(std::size_t n) { return tulk_test::heap_peak_detail::counted_alloc(n); }
void* operator new[](std::size_t n) { return tulk_test::heap_peak_detail::counted_alloc(n); }
void operator delete(void* p) noexcept { tulk_test::heap_peak_detail::counted_free(p); }
void operator delete[](void* p) noexcept { tulk_test::heap_peak_detail::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { tulk_test::heap_peak_detail::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { tulk_test::heap_peak_detail::counted_free(p); }
