// Pooled allocation for the repository model's large hash tables.
//
// A table built with node_allocator<T> owns two pools, shared by every copy
// and rebinding of its allocator: one for bucket arrays with cells of 8
// bytes (so only one-bucket arrays are pooled; larger ones come from the
// ordinary heap) and one for entries, whose cell size is fixed by the first
// single-object allocation of a non-pointer type. Cells are carved from
// 32 KiB blocks; a freed cell goes to the front of a free list and is
// reused, and the blocks go back to the system only when the last copy of
// the allocator (normally: the table) goes.
//
// Not thread-safe: a table and its pools are used under one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace tulk {

namespace detail {

// Memory for table pages that live as long as their table, carved from
// blocks of 2 MiB aligned to 2 MiB, which the kernel is asked to back with
// huge pages: a table of millions of entries then takes one page fault per
// 2 MiB instead of one per 4 KiB. Pages are never given back one by one;
// the blocks go when the slab does. Throws std::bad_alloc.
class page_slab {
 public:
  static constexpr std::size_t BLOCK = std::size_t{2} << 20;

  // bytes (at most BLOCK) of zeroed memory aligned to 64.
  void* take(std::size_t bytes);

 private:
  struct unmap {
    void operator()(void* p) const noexcept;
  };
  std::vector<std::unique_ptr<void, unmap>> _blocks;
  std::size_t _used = BLOCK;  // in the newest block
};

class MemPool {
 public:
  static constexpr std::size_t BLOCK_SIZE = 32768;
  static constexpr std::size_t HEADER_SIZE = 16;

  explicit MemPool(std::size_t elem_size) noexcept { set_elem_size(elem_size); }
  ~MemPool();
  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;

  // 0 until fixed; a multiple of 8, at least 8.
  std::size_t elem_size() const noexcept { return _elem_size; }
  void set_elem_size(std::size_t n) noexcept {
    _elem_size = n == 0 ? 0 : (n + 7) / 8 * 8;
  }

  // One cell; throws std::bad_alloc.
  void* take();
  void give(void* p) noexcept {
    *static_cast<void**>(p) = _free_list;
    _free_list = p;
  }

  // Blocks held, for tests and statistics.
  std::size_t num_blocks() const noexcept;

 private:
  struct Block {
    Block* prev;
    std::uint64_t used;  // bytes in use, the header included
  };
  static_assert(sizeof(Block) == HEADER_SIZE);

  std::size_t _elem_size = 0;
  Block* _blocks = nullptr;
  void* _free_list = nullptr;
};

struct MemPools {
  MemPool buckets{8};
  MemPool entries{0};
};

}  // namespace detail

template <class T>
class node_allocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  node_allocator() : _pools(std::make_shared<detail::MemPools>()) {}
  template <class U>
  node_allocator(const node_allocator<U>& o) noexcept : _pools(o._pools) {}

  T* allocate(std::size_t n) {
    if (n > (std::size_t{1} << 61) - 1) throw std::bad_alloc();
    detail::MemPool* pool = pool_for(n);
    if (!pool) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(pool->take());
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (detail::MemPool* pool = pool_for(n))
      pool->give(p);
    else
      ::operator delete(p);
  }

  template <class U>
  friend bool operator==(const node_allocator& a, const node_allocator<U>& b) noexcept {
    return a._pools == b._pools;
  }

  const std::shared_ptr<detail::MemPools>& pools() const noexcept { return _pools; }

 private:
  template <class U>
  friend class node_allocator;

  // The pool that serves n objects of T, or null for the ordinary heap.
  detail::MemPool* pool_for(std::size_t n) const noexcept {
    if constexpr (alignof(T) > 8) {
      return nullptr;
    } else {
      detail::MemPool& pool = std::is_pointer_v<T> ? _pools->buckets : _pools->entries;
      if (pool.elem_size() == 0 && n == 1) pool.set_elem_size(sizeof(T));
      return n * sizeof(T) <= pool.elem_size() ? &pool : nullptr;
    }
  }

  std::shared_ptr<detail::MemPools> _pools;
};

}  // namespace tulk
