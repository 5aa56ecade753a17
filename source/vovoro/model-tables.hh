// The repository model's two large tables: live nodes by id and live links.
//
// node_store: node ids are handed out in order, so the entries sit in an
// array indexed by id, cut into pages of 4096 that are allocated when an id
// on them is first used (a history that jumps its numbering costs a page
// table entry per 4096 ids skipped, nothing more). Entry addresses never
// change while the store lives. Walks go in id order.
//
// link_table: open addressing with linear probing, at most 7/10 full,
// entries moved back on erase (no tombstones). A link hashes near twice its
// larger id, so the links of a traced chain, which join neighbouring ids,
// fill neighbouring slots; the smaller id spreads the links of one node over
// a few hundred slots. Entry addresses change when the table grows or an
// entry is erased: keep keys, not pointers, across such calls.
//
// Neither is thread-safe: the model's lock guards them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/model.hh"

namespace tulk {

template <class V>
class node_store {
 public:
  // first is 0 in a slot without a node; node id 0 is never stored.
  using value_type = std::pair<node_id, V>;
  static constexpr unsigned PAGE_BITS = 12;
  static constexpr std::size_t PAGE = std::size_t{1} << PAGE_BITS;

  template <bool Const>
  class basic_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = node_store::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using store = std::conditional_t<Const, const node_store, node_store>;

    basic_iterator() = default;
    basic_iterator(store* s, std::size_t i) noexcept : _s(s), _i(i) { settle(); }
    reference operator*() const noexcept { return _s->slot(_i); }
    pointer operator->() const noexcept { return &_s->slot(_i); }
    basic_iterator& operator++() noexcept {
      ++_i;
      settle();
      return *this;
    }
    basic_iterator operator++(int) noexcept {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) noexcept { return a._i == b._i; }

   private:
    // On to the next live slot, skipping pages never allocated.
    void settle() noexcept {
      const std::size_t end = _s->_pages.size() * PAGE;
      while (_i < end) {
        if (!_s->_pages[_i >> PAGE_BITS]) {
          _i = ((_i >> PAGE_BITS) + 1) << PAGE_BITS;
          continue;
        }
        if (_s->slot(_i).first != 0) return;
        ++_i;
      }
      _i = end;
    }
    store* _s = nullptr;
    std::size_t _i = 0;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  node_store() = default;
  node_store(node_store&&) noexcept = default;
  node_store& operator=(node_store&&) noexcept = default;

  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }

  // The live entry of id, or null.
  value_type* find(node_id id) noexcept { return const_cast<value_type*>(std::as_const(*this).find(id)); }
  const value_type* find(node_id id) const noexcept {
    const std::size_t p = std::size_t{id} >> PAGE_BITS;
    if (p >= _pages.size() || !_pages[p]) return nullptr;
    const value_type& e = _pages[p][std::size_t{id} & (PAGE - 1)];
    return e.first == 0 ? nullptr : &e;
  }
  std::size_t count(node_id id) const noexcept { return find(id) ? 1 : 0; }
  bool contains(node_id id) const noexcept { return find(id) != nullptr; }
  V& at(node_id id) { return const_cast<V&>(std::as_const(*this).at(id)); }
  const V& at(node_id id) const {
    const value_type* e = find(id);
    if (!e) throw std::out_of_range("node_store::at");
    return e->second;
  }

  // Adds id with v unless it is live; the entry and whether it was added.
  std::pair<value_type*, bool> try_emplace(node_id id, const V& v) {
    TULK_INVARIANT(id != 0);
    const std::size_t p = std::size_t{id} >> PAGE_BITS;
    if (p >= _pages.size()) _pages.resize(std::max(p + 1, _pages.size() * 2));
    if (!_pages[p]) _pages[p] = std::make_unique<value_type[]>(PAGE);
    value_type& e = _pages[p][std::size_t{id} & (PAGE - 1)];
    if (e.first != 0) return {&e, false};
    e = {id, v};
    ++_size;
    return {&e, true};
  }
  // 1 when id was live.
  std::size_t erase(node_id id) noexcept {
    value_type* e = find(id);
    if (!e) return 0;
    *e = value_type{};
    --_size;
    return 1;
  }

  iterator begin() noexcept { return {this, 0}; }
  iterator end() noexcept { return {this, _pages.size() * PAGE}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, _pages.size() * PAGE}; }

 private:
  value_type& slot(std::size_t i) const noexcept { return _pages[i >> PAGE_BITS][i & (PAGE - 1)]; }

  std::vector<std::unique_ptr<value_type[]>> _pages;
  std::size_t _size = 0;
};

class link_table {
 public:
  // Each link once, the larger node id first; {0, 0} marks a free slot.
  using value_type = std::pair<link_id, misc_attr>;

  template <bool Const>
  class basic_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = link_table::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    basic_iterator() = default;
    basic_iterator(pointer p, pointer end) noexcept : _p(p), _end(end) { settle(); }
    reference operator*() const noexcept { return *_p; }
    pointer operator->() const noexcept { return _p; }
    basic_iterator& operator++() noexcept {
      ++_p;
      settle();
      return *this;
    }
    basic_iterator operator++(int) noexcept {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) noexcept { return a._p == b._p; }

   private:
    void settle() noexcept {
      while (_p != _end && free_slot(*_p)) ++_p;
    }
    pointer _p = nullptr;
    pointer _end = nullptr;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  link_table() = default;
  link_table(link_table&&) noexcept = default;
  link_table& operator=(link_table&&) noexcept = default;

  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }
  std::size_t capacity() const noexcept { return _slots.size() * 7 / 10; }

  // Room for n links without growing.
  void reserve(std::size_t n) {
    if (n <= capacity()) return;
    std::size_t slots = 16;
    while (slots * 7 / 10 < n) slots *= 2;
    rebuild(slots);
  }

  value_type* find(link_id l) noexcept { return const_cast<value_type*>(std::as_const(*this).find(l)); }
  const value_type* find(link_id l) const noexcept {
    if (_slots.empty()) return nullptr;
    for (std::size_t i = home(l);; i = (i + 1) & _mask) {
      const value_type& s = _slots[i];
      if (s.first == l) return &s;
      if (free_slot(s)) return nullptr;
    }
  }
  std::size_t count(link_id l) const noexcept { return find(l) ? 1 : 0; }
  bool contains(link_id l) const noexcept { return find(l) != nullptr; }

  // Adds l with bits unless present; the entry and whether it was added.
  std::pair<value_type*, bool> try_emplace(link_id l, misc_attr bits) {
    TULK_INVARIANT(l.node != 0);
    if (_size + 1 > capacity()) reserve(std::max<std::size_t>(_size * 2, 16));
    std::size_t i = home(l);
    for (;; i = (i + 1) & _mask) {
      value_type& s = _slots[i];
      if (s.first == l) return {&s, false};
      if (free_slot(s)) break;
    }
    _slots[i] = {l, bits};
    ++_size;
    return {&_slots[i], true};
  }

  // 1 when l was present. The entries after it in its run move back.
  std::size_t erase(link_id l) noexcept {
    value_type* e = find(l);
    if (!e) return 0;
    std::size_t hole = static_cast<std::size_t>(e - _slots.data());
    for (std::size_t j = (hole + 1) & _mask;; j = (j + 1) & _mask) {
      const value_type& s = _slots[j];
      if (free_slot(s)) break;
      // s may fill the hole when its home does not lie in (hole, j].
      const std::size_t h = home(s.first);
      if (((j - h) & _mask) >= ((j - hole) & _mask)) {
        _slots[hole] = s;
        hole = j;
      }
    }
    _slots[hole] = value_type{};
    --_size;
    return 1;
  }

  iterator begin() noexcept { return {_slots.data(), _slots.data() + _slots.size()}; }
  iterator end() noexcept { return {_slots.data() + _slots.size(), _slots.data() + _slots.size()}; }
  const_iterator begin() const noexcept { return {_slots.data(), _slots.data() + _slots.size()}; }
  const_iterator end() const noexcept { return {_slots.data() + _slots.size(), _slots.data() + _slots.size()}; }

 private:
  static bool free_slot(const value_type& s) noexcept { return s.first.node == 0; }

  std::size_t home(link_id l) const noexcept {
    const std::uint32_t spread = (std::uint32_t{l.node2} * 0x9e3779b1u) >> 24;
    return (std::size_t{l.node} * 2 + spread) & _mask;
  }

  void rebuild(std::size_t slots) {
    std::vector<value_type> old(slots);
    old.swap(_slots);
    _mask = slots - 1;
    for (const value_type& s : old) {
      if (free_slot(s)) continue;
      std::size_t i = home(s.first);
      while (!free_slot(_slots[i])) i = (i + 1) & _mask;
      _slots[i] = s;
    }
  }

  std::vector<value_type> _slots;
  std::size_t _mask = 0;
  std::size_t _size = 0;
};

}  // namespace tulk
