// An allocator for node-based containers that hold a great many entries of
// one size, as the viewer's node table: single objects come from slots cut
// from large blocks (no per-entry heap call or header, entries packed in
// the order they were made), freed slots are reused, and the blocks go
// back to the heap once no slot is in use. Arrays (a hash map's buckets)
// come from the heap as usual.
//
// Ownership: the allocators copied from one default-constructed allocator
// (a container and its rebound copies) share its pools; a copied container
// gets pools of its own. Threads: the pools have no lock; one container is
// used by one thread at a time, as the node table is. Errors: only
// std::bad_alloc.
//
//   std::unordered_map<K, V, std::hash<K>, std::equal_to<K>,
//                      SlotAllocator<std::pair<const K, V>>> table;
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace tulk::show {
namespace detail {

// Slots of one size and alignment.
class SlotPool {
 public:
  SlotPool(std::size_t size, std::size_t align) noexcept : _size(slot_size(size, align)) {}
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  ~SlotPool() { release(); }

  bool fits(std::size_t size, std::size_t align) const noexcept { return slot_size(size, align) == _size; }

  void* take() {
    ++_live;
    if (_free) {
      Free* f = _free;
      _free = f->next;
      return f;
    }
    if (_next == _end) grow();
    void* p = _next;
    _next += _size;
    return p;
  }

  void give(void* p) noexcept {
    _free = ::new (p) Free{_free};
    // A table emptied (a failed load, a closed playback) hands its memory
    // back at once instead of when it is destroyed.
    if (--_live == 0) release();
  }

 private:
  struct Free {
    Free* next;
  };
  // Blocks start on a cache line, and a slot's size is a multiple of its
  // type's alignment: every slot is aligned for its type.
  static constexpr std::size_t BLOCK_ALIGN = 64;

 public:
  static constexpr std::size_t MAX_ALIGN = BLOCK_ALIGN;

 private:
  struct BlockDelete {
    void operator()(char* p) const noexcept { ::operator delete(p, std::align_val_t{BLOCK_ALIGN}); }
  };
  static std::size_t slot_size(std::size_t size, std::size_t align) noexcept {
    const std::size_t s = (size + align - 1) / align * align;
    return std::max(s, sizeof(Free));
  }

  void grow() {
    // Geometric blocks: a small table stays small, a large one needs few.
    const std::size_t slots = _blocks.empty() ? 64 : std::min<std::size_t>(std::size_t{1} << 14, 2 * _slots);
    _blocks.reserve(_blocks.size() + 1);
    char* block = static_cast<char*>(::operator new(slots * _size, std::align_val_t{BLOCK_ALIGN}));
    _blocks.emplace_back(block, BlockDelete{});
    _slots = slots;
    _next = block;
    _end = block + slots * _size;
  }

  void release() noexcept {
    _blocks.clear();
    _free = nullptr;
    _next = _end = nullptr;
    _slots = 0;
  }

  std::size_t _size;
  std::size_t _live = 0, _slots = 0;
  Free* _free = nullptr;
  char* _next = nullptr;
  char* _end = nullptr;
  std::vector<std::unique_ptr<char, BlockDelete>> _blocks;
};

// The pools of one allocator family, one per slot size asked for.
class SlotPools {
 public:
  SlotPool& pool(std::size_t size, std::size_t align) {
    for (const auto& p : _pools)
      if (p->fits(size, align)) return *p;
    return *_pools.emplace_back(std::make_unique<SlotPool>(size, align));
  }

 private:
  std::vector<std::unique_ptr<SlotPool>> _pools;
};

}  // namespace detail

template <class T>
class SlotAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  SlotAllocator() : _pools(std::make_shared<detail::SlotPools>()), _pool(&_pools->pool(sizeof(T), alignof(T))) {}
  // Copies (and moves: the source must stay as it was) share the pools.
  SlotAllocator(const SlotAllocator&) noexcept = default;
  SlotAllocator& operator=(const SlotAllocator&) noexcept = default;
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) : _pools(other._pools), _pool(&_pools->pool(sizeof(T), alignof(T))) {}

  // A copied container does not share the original's slots.
  SlotAllocator select_on_container_copy_construction() const { return SlotAllocator(); }

  static_assert(alignof(T) <= detail::SlotPool::MAX_ALIGN);

  T* allocate(std::size_t n) {
    if (n == 1) return static_cast<T*>(_pool->take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1)
      _pool->give(p);
    else
      std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const SlotAllocator<U>& other) const noexcept {
    return _pools == other._pools;
  }

 private:
  template <class U>
  friend class SlotAllocator;

  std::shared_ptr<detail::SlotPools> _pools;
  detail::SlotPool* _pool;
};

}  // namespace tulk::show
