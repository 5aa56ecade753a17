// Large byte buffers that answers borrow and give back, so that a file
// answer does not allocate and fault in its read and TLS buffers anew.
//
//   reused_buffer buf(256 << 10);   // at least that many bytes
//   read(fd, buf.data(), buf.size());
//
// Ownership: a reused_buffer owns its bytes while it lives and returns them
// to the free list of the thread that destroys it; at most kKept buffers
// wait there, larger lists free the rest. Buffers under kSmall bytes come
// from the heap as they are (cheap there); larger ones have at least
// kLarge bytes, so that any kept one fits the next. Threads: each thread has its own
// list, so none is shared. Errors: only std::bad_alloc.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tulk::http_PRIV {

class reused_buffer {
 public:
  static constexpr std::size_t kKept = 64;
  static constexpr std::size_t kSmall = 16 << 10;
  static constexpr std::size_t kLarge = 256 << 10;

  explicit reused_buffer(std::size_t size) : _size(size) {
    if (size < kSmall) {
      _bytes = std::make_unique_for_overwrite<char[]>(size);
      return;
    }
    auto& list = free_list();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->second >= size) {
        _bytes = std::move(it->first);
        _capacity = it->second;
        list.erase(it);
        return;
      }
    _capacity = size < kLarge ? kLarge : size;
    _bytes = std::make_unique_for_overwrite<char[]>(_capacity);
  }
  ~reused_buffer() {
    if (!_bytes || _capacity == 0) return;
    auto& list = free_list();
    if (list.size() < kKept) list.emplace_back(std::move(_bytes), _capacity);
  }
  reused_buffer(const reused_buffer&) = delete;
  reused_buffer& operator=(const reused_buffer&) = delete;

  char* data() { return _bytes.get(); }
  std::size_t size() const { return _size; }

 private:
  using entry = std::pair<std::unique_ptr<char[]>, std::size_t>;
  static std::vector<entry>& free_list() {
    thread_local std::vector<entry> list;
    return list;
  }

  std::unique_ptr<char[]> _bytes;
  std::size_t _size;
  std::size_t _capacity = 0;
};

}  // namespace tulk::http_PRIV
