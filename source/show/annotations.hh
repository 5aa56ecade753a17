// A node's annotation texts ("key" or "key=value"), in a handle of one
// pointer: most nodes have none, and the node table holds a million
// entries whose bytes dominate loading. Reads like a vector of strings;
// compares equal to a vector holding the same texts.
//
// Ownership: the texts belong to the handle; copies are deep.
// Threads: a plain value. Errors: std::bad_alloc only.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tulk::show {

class Annotations {
 public:
  using Texts = std::vector<std::string>;
  using value_type = std::string;
  using iterator = Texts::iterator;
  using const_iterator = Texts::const_iterator;
  using size_type = Texts::size_type;

  Annotations() = default;
  Annotations(const Texts& texts) { *this = texts; }  // NOLINT: reads as the vector it stands for
  Annotations(const Annotations& o) : _texts(o._texts ? std::make_unique<Texts>(*o._texts) : nullptr) {}
  Annotations(Annotations&&) noexcept = default;
  Annotations& operator=(const Annotations& o) {
    if (this != &o) _texts = o._texts ? std::make_unique<Texts>(*o._texts) : nullptr;
    return *this;
  }
  Annotations& operator=(Annotations&&) noexcept = default;
  Annotations& operator=(const Texts& texts) {
    _texts = texts.empty() ? nullptr : std::make_unique<Texts>(texts);
    return *this;
  }

  // An empty handle has no vector: its iterators are value-initialised,
  // an empty range.
  iterator begin() noexcept { return _texts ? _texts->begin() : iterator{}; }
  iterator end() noexcept { return _texts ? _texts->end() : iterator{}; }
  const_iterator begin() const noexcept { return _texts ? _texts->cbegin() : const_iterator{}; }
  const_iterator end() const noexcept { return _texts ? _texts->cend() : const_iterator{}; }
  bool empty() const noexcept { return !_texts || _texts->empty(); }
  size_type size() const noexcept { return _texts ? _texts->size() : 0; }
  // These require a text.
  std::string& operator[](size_type i) { return (*_texts)[i]; }
  const std::string& operator[](size_type i) const { return (*_texts)[i]; }
  std::string& back() { return _texts->back(); }
  void pop_back() { _texts->pop_back(); }

  void clear() noexcept { _texts.reset(); }
  void push_back(std::string text) { texts().push_back(std::move(text)); }
  template <class... A>
  std::string& emplace_back(A&&... a) {
    return texts().emplace_back(std::forward<A>(a)...);
  }

  friend bool operator==(const Annotations& a, const Annotations& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const Annotations& a, const Texts& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  Texts& texts() {
    if (!_texts) _texts = std::make_unique<Texts>();
    return *_texts;
  }
  std::unique_ptr<Texts> _texts;
};

}  // namespace tulk::show
