// Large byte buffers that answers borrow and give back, so that a file
// answer does not allocate and fault in its read and TLS buffers anew.
//
//   reused_buffer buf(256 << 10);   // at least that many bytes
//   read(fd, buf.data(), buf.size());
//
//   reused_vector out;              // empty, with the room of an earlier one
//   out->insert(out->end(), data, data + size);
//
// Ownership: a reused_buffer owns its bytes while it lives and returns them
// to the free list of the thread that destroys it; at most kKept buffers
// wait there, larger lists free the rest. Buffers under kSmall bytes come
// from the heap as they are (cheap there); larger ones have at least
// kLarge bytes, so that any kept one fits the next. A reused_vector keeps
// its vector's room the same way (at most kKept, none above kLargest), for
// buffers that grow as an answer needs. Threads: each thread has its own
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

// A growing byte vector that starts with the room of an earlier one.
class reused_vector {
 public:
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kLargest = 1 << 20;

  reused_vector() {
    auto& list = free_list();
    if (list.empty()) return;
    _bytes = std::move(list.back());
    list.pop_back();
  }
  ~reused_vector() {
    const std::size_t room = _bytes.capacity();
    auto& list = free_list();
    if (room == 0 || room > kLargest || list.size() >= kKept) return;
    _bytes.clear();
    list.push_back(std::move(_bytes));
  }
  reused_vector(const reused_vector&) = delete;
  reused_vector& operator=(const reused_vector&) = delete;

  std::vector<char>& operator*() { return _bytes; }
  std::vector<char>* operator->() { return &_bytes; }

 private:
  static std::vector<std::vector<char>>& free_list() {
    thread_local std::vector<std::vector<char>> list;
    return list;
  }

  std::vector<char> _bytes;
};

}  // namespace tulk::http_PRIV
