// Reference-counted in-memory files stored in pages.
//
// A mutable_mem_file is built by one owner: map_tail() hands out the free
// space after the end, add_tail(n) declares n bytes of it written. Moving it
// into a mem_file freezes the content; copies of that mem_file then share the
// storage read-only, and the last one to go frees it. Content never moves
// once written, so a span returned by map() stays valid while any copy of the
// file lives.
//
// Storage: a file made small starts as one 4096-byte block holding 4048
// content bytes and the head. A paged file keeps a table of pages: 4 KiB
// pages for the first 2 MiB, 256 KiB pages beyond. When a small file fills
// up, its block becomes page 0 and the 48 bytes its head used become the rest
// of that page, so nothing is copied.
//
// Threads: copies of a mem_file may be held and dropped on any thread (the
// count is atomic) and read concurrently. A mutable_mem_file is used by one
// thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace tulk {

namespace mem_file_PRIV {

inline constexpr std::uint64_t BLOCK_SIZE = 4096;
inline constexpr std::uint64_t SMALL_PAGE = 4096;
inline constexpr std::uint64_t LARGE_PAGE = 262144;
inline constexpr std::uint64_t SMALL_PAGES = 512;  // small pages cover 2 MiB
inline constexpr std::uint64_t SMALL_PAGED_BYTES = SMALL_PAGE * SMALL_PAGES;

struct Head {
  std::atomic<std::uint32_t> refs;
  std::uint64_t npages;  // pages in use; 0 for a single-block file
  std::uint64_t cap;     // page pointers the table holds; 0 marks a single block
  std::uint64_t len;     // content bytes
  std::uint64_t ntail;   // writable bytes after the end
  void* data;            // content (single block) or page table (paged)

  bool small() const noexcept { return cap == 0; }
  char** pages() const noexcept { return static_cast<char**>(data); }

  // The readable span at off, clipped to its page and to the content; empty
  // at off == len. off > len is a caller error.
  std::span<char> map(std::uint64_t off) const;
};

inline constexpr std::uint64_t SMALL_CAPACITY = BLOCK_SIZE - sizeof(Head);  // 4048
inline constexpr std::uint64_t FIRST_TABLE = (BLOCK_SIZE - sizeof(Head)) / sizeof(char*);  // 506

// A new empty head with reference count 1; throws std::bad_alloc.
Head* alloc(bool small);
// Frees every page and the head.
void destroy(Head* h) noexcept;

}  // namespace mem_file_PRIV

class mutable_mem_file;

class mem_file {
 public:
  mem_file() noexcept = default;
  mem_file(const mem_file& o) noexcept : _h(o._h) {
    if (_h) _h->refs.fetch_add(1, std::memory_order_relaxed);
  }
  mem_file(mem_file&& o) noexcept : _h(std::exchange(o._h, nullptr)) {}
  // Takes over the storage of a finished mutable file; nothing is copied.
  mem_file(mutable_mem_file&& o) noexcept;
  ~mem_file() { reset(); }

  mem_file& operator=(const mem_file& o) noexcept {
    mem_file(o).swap(*this);
    return *this;
  }
  mem_file& operator=(mem_file&& o) noexcept {
    mem_file(std::move(o)).swap(*this);
    return *this;
  }

  void swap(mem_file& o) noexcept { std::swap(_h, o._h); }
  void reset() noexcept {
    if (_h && _h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) mem_file_PRIV::destroy(_h);
    _h = nullptr;
  }

  explicit operator bool() const noexcept { return _h != nullptr; }
  std::uint64_t length() const noexcept { return _h ? _h->len : 0; }
  // The readable span at off (see Head::map); an empty file maps nothing.
  std::span<const char> map(std::uint64_t off) const {
    if (!_h) return map_empty(off);
    return _h->map(off);
  }
  const mem_file_PRIV::Head* head() const noexcept { return _h; }

 private:
  static std::span<const char> map_empty(std::uint64_t off);
  mem_file_PRIV::Head* _h = nullptr;
};

class mutable_mem_file {
 public:
  // small: start as one 4096-byte block (message bodies); otherwise start
  // paged (downloads and other large content).
  explicit mutable_mem_file(bool small = true) : _h(mem_file_PRIV::alloc(small)) {}
  mutable_mem_file(mutable_mem_file&& o) noexcept : _h(std::exchange(o._h, nullptr)) {}
  mutable_mem_file& operator=(mutable_mem_file&& o) noexcept {
    if (this != &o) {
      if (_h) mem_file_PRIV::destroy(_h);
      _h = std::exchange(o._h, nullptr);
    }
    return *this;
  }
  mutable_mem_file(const mutable_mem_file&) = delete;
  mutable_mem_file& operator=(const mutable_mem_file&) = delete;
  ~mutable_mem_file() {
    if (_h) mem_file_PRIV::destroy(_h);
  }

  std::uint64_t length() const noexcept { return _h ? _h->len : 0; }
  // The writable span after the end, adding a page when there is no room
  // left; the length does not change. Throws std::bad_alloc.
  std::span<char> map_tail();
  // Declares that the first n bytes of the span from map_tail were written.
  void add_tail(std::uint64_t n);
  // Copies bytes to the end, span by span.
  void append(std::string_view bytes);

  std::span<const char> map(std::uint64_t off) const { return _h->map(off); }
  const mem_file_PRIV::Head* head() const noexcept { return _h; }

 private:
  friend class mem_file;
  mem_file_PRIV::Head* _h;
};

inline mem_file::mem_file(mutable_mem_file&& o) noexcept : _h(std::exchange(o._h, nullptr)) {}

}  // namespace tulk
