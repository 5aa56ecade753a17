// Memory for the node table's entries: a pool over large mappings that
// the kernel is asked to back with huge pages. A million-node file puts a
// quarter gigabyte of entries in the table; faulting that in 4 KiB pages
// one malloc chunk after another costs as much as parsing the file.
//
// Ownership: the mappings live until the resource is destroyed; freed
// entries go back to the pool and are reused by the next ones.
// Threads: one at a time (the table's own rule). Errors: std::bad_alloc.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <vector>

namespace tulk::show {

// Mappings of whole huge pages, handed out one per request.
class HugePageResource final : public std::pmr::memory_resource {
 public:
  HugePageResource() = default;
  HugePageResource(const HugePageResource&) = delete;
  HugePageResource& operator=(const HugePageResource&) = delete;
  ~HugePageResource() override;

 private:
  struct Mapping {
    void* base;
    std::size_t length;
  };
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  std::vector<Mapping> _mappings;
};

// The pool the table allocates from, over its huge-page mappings.
struct NodeMemory {
  HugePageResource pages;
  std::pmr::unsynchronized_pool_resource pool{&pages};
};

}  // namespace tulk::show
