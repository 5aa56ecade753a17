#include "vovoro/node-allocator.hh"

#include <cstring>

#include "corelib/invariant.hh"

namespace tulk::detail {

MemPool::~MemPool() {
  for (Block* b = _blocks; b;) {
    Block* prev = b->prev;
    ::operator delete(b);
    b = prev;
  }
}

void* MemPool::take() {
  TULK_INVARIANT(_elem_size >= 8 && _elem_size <= BLOCK_SIZE - HEADER_SIZE);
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
