// A list of strings that is empty for nearly every owner: one pointer
// until the first string arrives, then a vector of its own.
//
// Reads and writes like the std::vector<std::string> it stands for
// (iterators are plain pointers, valid as a vector's are) and compares
// equal to one with the same strings in the same order. Copies are deep.
// Plain value, no shared state: threads as for a vector. Errors: only
// std::bad_alloc.
//
//   TextList annots;                 // 8 bytes, nothing allocated
//   annots.emplace_back("root");
//   std::sort(annots.begin(), annots.end());
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tulk::show {

class TextList {
 public:
  using value_type = std::string;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::string&;
  using const_reference = const std::string&;
  using iterator = std::string*;
  using const_iterator = const std::string*;

  TextList() noexcept = default;
  TextList(const std::vector<std::string>& texts) { assign(texts); }
  TextList(const TextList& other) { *this = other; }
  TextList(TextList&&) noexcept = default;
  TextList& operator=(const TextList& other) {
    if (this != &other) other.empty() ? clear() : assign(*other._texts);
    return *this;
  }
  TextList& operator=(TextList&&) noexcept = default;
  TextList& operator=(const std::vector<std::string>& texts) {
    assign(texts);
    return *this;
  }

  bool empty() const noexcept { return !_texts || _texts->empty(); }
  size_type size() const noexcept { return _texts ? _texts->size() : 0; }
  iterator begin() noexcept { return _texts ? _texts->data() : nullptr; }
  iterator end() noexcept { return begin() + size(); }
  const_iterator begin() const noexcept { return _texts ? _texts->data() : nullptr; }
  const_iterator end() const noexcept { return begin() + size(); }
  std::string& operator[](size_type i) noexcept { return (*_texts)[i]; }
  const std::string& operator[](size_type i) const noexcept { return (*_texts)[i]; }
  std::string& back() noexcept { return _texts->back(); }
  const std::string& back() const noexcept { return _texts->back(); }

  // Keeps the vector's room: a list emptied is likely to be refilled.
  void clear() noexcept {
    if (_texts) _texts->clear();
  }
  void push_back(std::string text) { texts().push_back(std::move(text)); }
  template <class... A>
  std::string& emplace_back(A&&... args) {
    return texts().emplace_back(std::forward<A>(args)...);
  }
  void pop_back() noexcept { _texts->pop_back(); }
  iterator erase(const_iterator at) {
    const auto i = at - begin();
    _texts->erase(_texts->begin() + i);
    return begin() + i;
  }

  friend bool operator==(const TextList& a, const TextList& b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const TextList& a, const std::vector<std::string>& b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::vector<std::string>& texts() {
    if (!_texts) _texts = std::make_unique<std::vector<std::string>>();
    return *_texts;
  }
  void assign(const std::vector<std::string>& texts) {
    if (texts.empty())
      clear();
    else
      this->texts() = texts;
  }

  std::unique_ptr<std::vector<std::string>> _texts;
};

}  // namespace tulk::show
