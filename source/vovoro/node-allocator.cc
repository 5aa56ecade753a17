/*
 * Hands out raw memory by advancing an offset through large blocks and starting a new block when
 * the current one is full. page_slab serves variable sizes from mapped blocks, MemPool serves one
 * fixed size from heap blocks and reuses freed cells first. Neither takes a lock.
 */
#include "vovoro/node-allocator.hh"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "corelib/invariant.hh"

namespace tulk::detail {

void* page_slab::take(std::size_t bytes) {
  TULK_INVARIANT(bytes <= BLOCK);
  // Rounding keeps every result 64-byte aligned: 100 becomes 128.
  bytes = (bytes + 63) / 64 * 64;
  if (_used + bytes > BLOCK) {
    // Twice the size, then the ends cut off: one block on a 2 MiB boundary.
    void* raw = ::mmap(nullptr, 2 * BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    // If the mapping starts at 3 MiB, start is 4 MiB, and 1 MiB is cut from each end.
    const std::uintptr_t start = (at + BLOCK - 1) / BLOCK * BLOCK;
    if (start > at) ::munmap(raw, start - at);
    if (const std::uintptr_t end = at + 2 * BLOCK; end > start + BLOCK)
      ::munmap(reinterpret_cast<void*>(start + BLOCK), end - (start + BLOCK));
    void* block = reinterpret_cast<void*>(start);
    ::madvise(block, BLOCK, MADV_HUGEPAGE);  // a hint: without it the block still serves
    try {
      _blocks.emplace_back(block);
    } catch (...) {
      ::munmap(block, BLOCK);
      throw;
    }
    // Reset only once the block is owned; the old block's tail stays unused.
    _used = 0;
  }
  void* p = static_cast<char*>(_blocks.back().get()) + _used;
  _used += bytes;
  return p;
}

void page_slab::unmap::operator()(void* p) const noexcept { ::munmap(p, BLOCK); }

MemPool::~MemPool() {
  // Runs no destructors for objects still in cells.
  for (Block* b = _blocks; b;) {
    Block* prev = b->prev;
    ::operator delete(b);
    b = prev;
  }
}

void* MemPool::take() {
  TULK_INVARIANT(_elem_size >= 8 && _elem_size <= BLOCK_SIZE - HEADER_SIZE);
  // A free cell's first bytes hold the next pointer, so reused cells, unlike fresh ones, are not
  // zeroed.
  if (void* p = _free_list) {
    _free_list = *static_cast<void**>(p);
    return p;
  }
  if (!_blocks || _blocks->used + _elem_size > BLOCK_SIZE) {
    auto* b = static_cast<Block*>(::operator new(BLOCK_SIZE));
    std::memset(reinterpret_cast<char*>(b) + HEADER_SIZE, 0, BLOCK_SIZE - HEADER_SIZE);
    b->prev = _blocks;
    b->used = HEADER_SIZE;
    _blocks = b;
  }
  char* cell = reinterpret_cast<char*>(_blocks) + _blocks->used;
  _blocks->used += _elem_size;
  return cell;
}

std::size_t MemPool::num_blocks() const noexcept {
  std::size_t n = 0;
  for (const Block* b = _blocks; b; b = b->prev) ++n;
  return n;
}

}  // namespace tulk::detail
