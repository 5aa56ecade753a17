#include "show/node-memory.hh"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace tulk::show {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20, SMALL_PAGE = 4096;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

HugePageResource::~HugePageResource() {
  for (const Mapping& m : _mappings) munmap(m.base, m.length);
}

void* HugePageResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  // Small tables keep small pages: a huge page for a few nodes wastes
  // megabytes. A large request gets one huge page more than asked, so an
  // aligned run fits: the kernel only backs aligned ones with huge pages.
  const bool huge = bytes >= HUGE_PAGE;
  const std::size_t page = huge ? HUGE_PAGE : SMALL_PAGE;
  alignment = std::max(alignment, page);
  const std::size_t length = round_up(std::max<std::size_t>(bytes, 1), page) + (alignment > SMALL_PAGE ? alignment : 0);
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  const auto start = round_up(reinterpret_cast<std::uintptr_t>(base), alignment);
  void* p = reinterpret_cast<void*>(start);
  // Advice only: without huge pages the memory works the same.
  if (huge) madvise(p, length - (start - reinterpret_cast<std::uintptr_t>(base)), MADV_HUGEPAGE);
  try {
    _mappings.push_back({base, length});
  } catch (...) {
    munmap(base, length);
    throw;
  }
  return p;
}

void HugePageResource::do_deallocate(void* p, std::size_t, std::size_t) {
  const auto it = std::find_if(_mappings.begin(), _mappings.end(), [&](const Mapping& m) {
    const auto a = reinterpret_cast<std::uintptr_t>(m.base), x = reinterpret_cast<std::uintptr_t>(p);
    return x >= a && x < a + m.length;
  });
  if (it == _mappings.end()) return;
  munmap(it->base, it->length);
  _mappings.erase(it);
}

}  // namespace tulk::show
