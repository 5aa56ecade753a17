// tulk::overlay_arena: the memory of the graph model's staging overlays.
//
// Staging a catch-up of 10^5 commits puts about 10^6 entries into the
// overlays, and an updater drops them all at once; so entries and bucket
// arrays are carved from 2 MiB blocks (backed by huge pages where the
// kernel allows) instead of one heap allocation each, nothing is freed one
// by one, and reset() rewinds the arena for the next batch, keeping up to
// KEEP bytes of blocks so that a session applying in steps does not fault
// its memory in again. Requests larger than half a block get a mapping of
// their own, given back at reset().
//
// Not thread-safe: used under the model's staging lock. reset() only once
// nothing allocated from the arena is alive. Throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <vector>

namespace tulk {

class overlay_arena final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t BLOCK = std::size_t{2} << 20;
  static constexpr std::size_t KEEP = std::size_t{64} << 20;

  overlay_arena() = default;
  ~overlay_arena() override;
  overlay_arena(const overlay_arena&) = delete;
  overlay_arena& operator=(const overlay_arena&) = delete;

  // Everything handed out becomes free again.
  void reset() noexcept;

 private:
  struct mapping {
    void* at = nullptr;
    std::size_t bytes = 0;
  };
  static mapping map(std::size_t bytes);
  static void unmap(const mapping& m) noexcept;

  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void*, std::size_t, std::size_t) noexcept override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::vector<mapping> _blocks;  // of BLOCK bytes; [0, _current] in use
  std::size_t _current = 0;
  std::size_t _used = BLOCK;     // in _blocks[_current]; BLOCK: none yet
  std::vector<mapping> _large;
};

}  // namespace tulk
