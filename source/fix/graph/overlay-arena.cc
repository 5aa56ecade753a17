// Blocks of the overlay arena: anonymous mappings asked for huge pages.
#include "fix/graph/overlay-arena.hh"

#include <sys/mman.h>

#include <new>

namespace tulk {

overlay_arena::~overlay_arena() {
  for (const auto& m : _blocks) unmap(m);
  for (const auto& m : _large) unmap(m);
}

overlay_arena::mapping overlay_arena::map(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Advice only: without huge pages the mapping works the same.
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return {p, bytes};
}

void overlay_arena::unmap(const mapping& m) noexcept { ::munmap(m.at, m.bytes); }

void* overlay_arena::do_allocate(std::size_t bytes, std::size_t align) {
  if (bytes > BLOCK / 2) {
    // Room is made before mapping, so that push_back cannot throw with a fresh mapping in hand and
    // leak it.
    _large.reserve(_large.size() + 1);
    // Rounds up to whole 4096-byte pages: 1048577 bytes become 1052672.
    _large.push_back(map((bytes + 4095) / 4096 * 4096));
    return _large.back().at;
  }
  std::size_t at = (_used + align - 1) / align * align;
  if (at + bytes > BLOCK) {
    // The rest of the current block is given up. Before the first block _current must stay 0;
    // later, blocks kept by reset() are used up before a new one is mapped.
    if (!_blocks.empty()) ++_current;
    if (_current >= _blocks.size()) {
      _blocks.reserve(_current + 1);
      _blocks.push_back(map(BLOCK));
    }
    at = 0;
  }
  _used = at + bytes;
  return static_cast<char*>(_blocks[_current].at) + at;
}

void overlay_arena::reset() noexcept {
  for (const auto& m : _large) unmap(m);
  _large.clear();
  const std::size_t keep = KEEP / BLOCK;
  while (_blocks.size() > keep) {
    unmap(_blocks.back());
    _blocks.pop_back();
  }
  _current = 0;
  // 64 MiB of 2 MiB blocks keeps at most 32. With none left, _used is set to BLOCK so that the
  // next request maps one.
  _used = _blocks.empty() ? BLOCK : 0;
}

}  // namespace tulk
