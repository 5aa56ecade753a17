// An allocator for node-based containers that hold a great many entries of
// one size, as the viewer's node table: single objects come from slots cut
// from large blocks (no per-entry heap call or header, entries packed in
// the order they were made), freed slots are reused, a container emptied
// fills its blocks again from the first, and the blocks go back to the
// heap with the last allocator that shares them. Arrays (a hash map's
// buckets) come from the heap as usual.
//
// Ownership: the allocators copied from one default-constructed allocator
// (a container and its rebound copies) share its pools; a copied container
// gets pools of its own. Threads: the pools have no lock; one container is
// used by one thread at a time, as the node table is. Errors: only
// std::bad_alloc.
//
// A filler that is about to add a great many entries can ask to be told
// of each new block as it is made (on_new_block); the pools then keep two
// blocks ahead of the one slots are cut from, so the filler can have their
// pages faulted in elsewhere (PagePrefault) before it gets there. The hook
// runs on the allocating thread.
//
//   std::unordered_map<K, V, std::hash<K>, std::equal_to<K>,
//                      SlotAllocator<std::pair<const K, V>>> table;
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace tulk::show {

// Told of a block's memory (start, bytes) when it is made.
using BlockHook = std::function<void(void*, std::size_t)>;

namespace detail {

// Slots of one size and alignment.
class SlotPool {
 public:
  SlotPool(std::size_t size, std::size_t align, const BlockHook& hook) noexcept
      : _size(slot_size(size, align)), _hook(hook) {}
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  bool fits(std::size_t size, std::size_t align) const noexcept { return slot_size(size, align) == _size; }

  void* take() {
    if (_free) {
      ++_live;
      Free* f = _free;
      _free = f->next;
      return f;
    }
    if (_next == _end) next_block();
    ++_live;
    void* p = _next;
    _next += _size;
    return p;
  }

  void give(void* p) noexcept {
    // A table emptied to be refilled (playback does so on every jump)
    // gets its blocks again in order, so the new entries are packed as the
    // first ones were. The blocks go with the last allocator.
    if (--_live == 0) {
      restart();
      return;
    }
    _free = ::new (p) Free{_free};
  }

 private:
  struct Free {
    Free* next;
  };
  // Blocks start on a cache line, and a slot's size is a multiple of its
  // type's alignment: every slot is aligned for its type.
  static constexpr std::size_t BLOCK_ALIGN = 64;
  static constexpr std::size_t MAX_BLOCK_SLOTS = std::size_t{1} << 14;
  static constexpr std::size_t BLOCKS_AHEAD = 2;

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

  void next_block() {
    // No block in use yet only while there is none at all.
    const std::size_t next = _next == nullptr ? 0 : _block + 1;
    if (next == _blocks.size()) add_block();
    use_block(next);
    if (_hook)
      while (_blocks.size() < next + 1 + BLOCKS_AHEAD) add_block();
  }

  void add_block() {
    // Geometric blocks: a small table stays small, a large one needs few.
    const std::size_t slots = _blocks.empty() ? 64 : std::min(MAX_BLOCK_SLOTS, 2 * _blocks.back().slots);
    _blocks.reserve(_blocks.size() + 1);
    char* start = static_cast<char*>(::operator new(slots * _size, std::align_val_t{BLOCK_ALIGN}));
    _blocks.push_back({std::unique_ptr<char, BlockDelete>(start), slots});
    if (_hook) _hook(start, slots * _size);
  }

  void use_block(std::size_t i) noexcept {
    _block = i;
    _next = _blocks[i].start.get();
    _end = _next + _blocks[i].slots * _size;
  }

  void restart() noexcept {
    _free = nullptr;
    if (_blocks.empty()) return;
    use_block(0);
  }

  struct Block {
    std::unique_ptr<char, BlockDelete> start;
    std::size_t slots;
  };

  std::size_t _size;
  const BlockHook& _hook;  // the family's, which outlives its pools
  std::size_t _live = 0;
  Free* _free = nullptr;
  char* _next = nullptr;
  char* _end = nullptr;
  std::vector<Block> _blocks;
  std::size_t _block = 0;  // the one slots are cut from
};

// The pools of one allocator family, one per slot size asked for.
class SlotPools {
 public:
  SlotPool& pool(std::size_t size, std::size_t align) {
    for (const auto& p : _pools)
      if (p->fits(size, align)) return *p;
    return *_pools.emplace_back(std::make_unique<SlotPool>(size, align, _hook));
  }
  void on_new_block(BlockHook hook) { _hook = std::move(hook); }

 private:
  BlockHook _hook;  // before the pools, which refer to it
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

  // Every pool of the family (the container's) reports the blocks it makes
  // from now on to `hook`, and keeps blocks ahead; an empty hook ends it.
  void on_new_block(BlockHook hook) const { _pools->on_new_block(std::move(hook)); }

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
