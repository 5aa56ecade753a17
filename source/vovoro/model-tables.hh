// The repository model's two large tables: live nodes by id and live links.
//
// node_store: node ids are handed out in order, so the entries sit in an
// array indexed by id, cut into pages of 4096 that are allocated when an id
// on them is first used (a history that jumps its numbering costs a page
// table entry per 4096 ids skipped, nothing more). Entry addresses never
// change while the store lives. Walks go in id order.
//
// link_table: links by their larger id, which is nearly always the node
// that was new when the link was made: a node has one such link, or two
// where a traced path ends at an existing node, so the first two of each id
// sit beside it in a paged array (as the nodes do) and the rare further
// ones in an overflow hash map. Lookups touch the id's entry only; a traced
// chain fills neighbouring entries. The address of a link's bits stays
// valid until that link is erased.
//
// Neither is thread-safe: the model's lock guards them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_map>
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

// Keyed by a link's larger id: the first two links of an id sit in a paged
// array by that id, further ones in an overflow map.
class link_table {
 public:
  // Each link once, the larger node id first, and its attribute bits.
  using value_type = std::pair<link_id, misc_attr>;

 private:
  struct slot {
    node_id other;  // the smaller id; 0: free
    misc_attr bits;
  };
  struct entry {
    slot s[2];
    std::uint32_t spilled;  // links of this id in the overflow map
  };
  struct link_hash {
    std::size_t operator()(const link_id& l) const noexcept {
      return static_cast<std::size_t>(l.value() * 0x9e3779b97f4a7c15ull >> 17);
    }
  };
  using overflow_map = std::unordered_map<link_id, misc_attr, link_hash>;

 public:
  // Walks the array in id order, then the overflow map; yields values.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;  // values, not references
    using value_type = link_table::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    const_iterator(const link_table* t, std::size_t i, overflow_map::const_iterator o) noexcept
        : _t(t), _i(i), _o(o) {
      settle();
    }
    value_type operator*() const noexcept {
      if (_i < _t->_ids.end_index()) {
        const slot& s = _t->_ids.slot(_i >> 1).s[_i & 1];
        return {{static_cast<std::uint32_t>(_i >> 1), s.other}, s.bits};
      }
      return *_o;
    }
    const_iterator& operator++() noexcept {
      if (_i < _t->_ids.end_index()) {
        ++_i;
        settle();
      } else {
        ++_o;
      }
      return *this;
    }
    const_iterator operator++(int) noexcept {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a._i == b._i && a._o == b._o;
    }

   private:
    void settle() noexcept { _i = _t->_ids.next_used(_i); }
    const link_table* _t = nullptr;
    std::size_t _i = 0;  // 2 * id + slot
    overflow_map::const_iterator _o;
  };
  using iterator = const_iterator;

  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }

  // The bits of l, or null. Valid until l is erased.
  misc_attr* find(link_id l) noexcept { return const_cast<misc_attr*>(std::as_const(*this).find(l)); }
  const misc_attr* find(link_id l) const noexcept {
    const entry* e = _ids.find(l.node);
    if (!e || l.node2 == 0) return nullptr;
    for (const slot& s : e->s)
      if (s.other == l.node2) return &s.bits;
    if (e->spilled == 0) return nullptr;
    const auto it = _overflow.find(l);
    return it == _overflow.end() ? nullptr : &it->second;
  }
  std::size_t count(link_id l) const noexcept { return find(l) ? 1 : 0; }
  bool contains(link_id l) const noexcept { return find(l) != nullptr; }

  // Adds l with bits unless present; its bits and whether it was added.
  std::pair<misc_attr*, bool> try_emplace(link_id l, misc_attr bits) {
    TULK_INVARIANT(l.node != 0 && l.node2 != 0);
    if (misc_attr* had = find(l)) return {had, false};
    entry& e = _ids.get(l.node);
    ++_size;
    for (slot& s : e.s) {
      if (s.other == 0) {
        s = {l.node2, bits};
        return {&s.bits, true};
      }
    }
    ++e.spilled;
    return {&_overflow.emplace(l, bits).first->second, true};
  }

  // 1 when l was present.
  std::size_t erase(link_id l) noexcept {
    entry* e = _ids.find(l.node);
    if (!e || l.node2 == 0) return 0;
    for (slot& s : e->s) {
      if (s.other == l.node2) {
        s = {};
        --_size;
        return 1;
      }
    }
    if (e->spilled == 0 || _overflow.erase(l) == 0) return 0;
    --e->spilled;
    --_size;
    return 1;
  }

  const_iterator begin() const noexcept { return {this, 0, _overflow.begin()}; }
  const_iterator end() const noexcept { return {this, _ids.end_index(), _overflow.end()}; }

 private:
  // Entries by id in pages, allocated as ids are used.
  class id_pages {
   public:
    static constexpr unsigned BITS = 12;
    static constexpr std::size_t PAGE = std::size_t{1} << BITS;

    const entry* find(node_id id) const noexcept {
      const std::size_t p = std::size_t{id} >> BITS;
      return p < _pages.size() && _pages[p] ? &_pages[p][std::size_t{id} & (PAGE - 1)] : nullptr;
    }
    entry* find(node_id id) noexcept { return const_cast<entry*>(std::as_const(*this).find(id)); }
    entry& get(node_id id) {
      const std::size_t p = std::size_t{id} >> BITS;
      if (p >= _pages.size()) _pages.resize(std::max(p + 1, _pages.size() * 2));
      if (!_pages[p]) _pages[p] = std::make_unique<entry[]>(PAGE);
      return _pages[p][std::size_t{id} & (PAGE - 1)];
    }
    const entry& slot(std::size_t id) const noexcept { return _pages[id >> BITS][id & (PAGE - 1)]; }
    // Slot indexes: 2 * id + slot.
    std::size_t end_index() const noexcept { return _pages.size() * PAGE * 2; }
    std::size_t next_used(std::size_t i) const noexcept {
      for (const std::size_t end = end_index(); i < end;) {
        if (!_pages[i >> (BITS + 1)]) {
          i = ((i >> (BITS + 1)) + 1) << (BITS + 1);
          continue;
        }
        if (slot(i >> 1).s[i & 1].other != 0) return i;
        ++i;
      }
      return end_index();
    }

   private:
    std::vector<std::unique_ptr<entry[]>> _pages;
  };

  id_pages _ids;
  overflow_map _overflow;
  std::size_t _size = 0;
};

}  // namespace tulk
