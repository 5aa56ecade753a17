// Size-class free lists over huge-page blocks.
#include "fix/graph/table-pool.hh"

#include <sys/mman.h>

#include <new>

namespace tulk {

namespace {

// Both do_allocate and do_deallocate ask this, so a request must be freed with the size and
// alignment it was made with; otherwise a cell would go to the heap or to the wrong list.
constexpr bool pooled(std::size_t bytes, std::size_t align) noexcept {
  return bytes <= table_pool::MAX_CELL && align <= table_pool::CELL;
}

// Rounds up to whole cells: 16 bytes are class 1, 17 are class 2, and 256 are class 16, the last
// index of _free.
constexpr std::size_t size_class(std::size_t bytes) noexcept {
  return (bytes + table_pool::CELL - 1) / table_pool::CELL;
}

}  // namespace

table_pool::~table_pool() {
  for (void* b : _blocks) ::munmap(b, BLOCK);
}

void* table_pool::do_allocate(std::size_t bytes, std::size_t align) {
  if (!pooled(bytes, align)) return ::operator new(bytes, std::align_val_t{align});
  free_cell*& head = _free[size_class(bytes)];
  if (head) {
    free_cell* c = head;
    head = c->next;
    return c;
  }
  return carve(size_class(bytes) * CELL);
}

void table_pool::do_deallocate(void* p, std::size_t bytes, std::size_t align) noexcept {
  if (!pooled(bytes, align)) return ::operator delete(p, bytes, std::align_val_t{align});
  free_cell*& head = _free[size_class(bytes)];
  // The link is stored in the freed cell itself, so freeing takes no memory, and the last cell
  // freed is the first reused.
  head = new (p) free_cell{head};
}

void* table_pool::carve(std::size_t bytes) {
  if (_used + bytes > BLOCK) {
    // Room for the pointer comes first: push_back then cannot throw and lose a mapped block.
    _blocks.reserve(_blocks.size() + 1);
    void* b = ::mmap(nullptr, BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (b == MAP_FAILED) throw std::bad_alloc();
    // Advice only: without huge pages the block works the same.
    ::madvise(b, BLOCK, MADV_HUGEPAGE);
    _blocks.push_back(b);
    _used = 0;
  }
  void* p = static_cast<char*>(_blocks.back()) + _used;
  _used += bytes;
  return p;
}

}  // namespace tulk
