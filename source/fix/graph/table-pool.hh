// tulk::table_pool: the memory of the graph model's committed tables.
//
// Their entries are small and of a few sizes, made and freed by the
// million as batches are applied; so requests of up to MAX_CELL bytes are
// served from free lists per 16-byte size class, carved from 2 MiB blocks
// (backed by huge pages where the kernel allows), and a freed cell goes
// back to its list. Larger requests (bucket arrays) go to the heap. The
// blocks are given back when the pool goes.
//
// Not thread-safe: the tables change under the model's exclusive lock;
// readers do not allocate. Throws std::bad_alloc.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <vector>

namespace tulk {

class table_pool final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t BLOCK = std::size_t{2} << 20;
  static constexpr std::size_t CELL = 16;
  static constexpr std::size_t MAX_CELL = 256;

  table_pool() = default;
  ~table_pool() override;
  table_pool(const table_pool&) = delete;
  table_pool& operator=(const table_pool&) = delete;

 private:
  struct free_cell {
    free_cell* next;
  };

  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) noexcept override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  void* carve(std::size_t bytes);

  std::array<free_cell*, MAX_CELL / CELL + 1> _free{};
  std::vector<void*> _blocks;
  std::size_t _used = BLOCK;  // in the newest block
};

}  // namespace tulk
