// The repository model's live tables: nodes, links and properties, all
// reached through a node id.
//
// Node ids are handed out in order, so each table keeps what belongs to an
// id in an array indexed by that id (id_pages), cut into pages of 4096
// that are allocated when an id on them is first used: a history that
// jumps its numbering costs a page-table word per 4096 ids skipped.
//
// node_store: the live nodes; walks go in id order.
// link_table: links by their larger id, which is nearly always the node
// that was new when the link was made: a node has one such link, or two
// where a traced path ends at an existing node, so the first two of each id
// sit in its entry and the rare further ones in an overflow hash map. A
// traced chain fills neighbouring entries.
// prop_store: each node's properties in a short list through a pool of
// entries, the list's head in the node's entry; a node's properties beyond
// the first eight are found through an overflow hash map instead, so a
// node with thousands of them costs no long walks.
//
// Entry addresses (a node's value, a link's bits, a property) stay valid
// until that entry is erased. None is thread-safe: the model's lock guards
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/model.hh"
#include "vovoro/node-allocator.hh"

namespace tulk {

// One T per node id, value-initialised, in pages allocated on first use:
// the first few from the heap, so that a small repository stays small, the
// rest from a slab of huge pages.
template <class T>
class id_pages {
 public:
  static constexpr unsigned BITS = 12;
  static constexpr std::size_t PAGE = std::size_t{1} << BITS;

  // The entry of id, or null when its page was never used.
  const T* find(std::size_t id) const noexcept {
    const std::size_t p = id >> BITS;
    return p < _pages.size() && _pages[p] ? &_pages[p][id & (PAGE - 1)] : nullptr;
  }
  T* find(std::size_t id) noexcept { return const_cast<T*>(std::as_const(*this).find(id)); }
  // Asks for the entry's cache line ahead of its use.
  void prefetch(std::size_t id) const noexcept {
    if (const T* e = find(id)) __builtin_prefetch(e);
  }
  T& get(std::size_t id) {
    if (T* e = find(id)) [[likely]]
      return *e;
    return get_new_page(id);
  }
  // One past the highest id a page holds.
  std::size_t end_id() const noexcept { return _pages.size() * PAGE; }
  // The first id from id on whose page exists and whose entry passes used.
  template <class Used>
  std::size_t next(std::size_t id, Used used) const noexcept {
    for (const std::size_t end = end_id(); id < end;) {
      const auto& page = _pages[id >> BITS];
      if (!page) {
        id = ((id >> BITS) + 1) << BITS;
      } else if (used(page[id & (PAGE - 1)])) {
        return id;
      } else {
        ++id;
      }
    }
    return end_id();
  }
  const T& at_existing(std::size_t id) const noexcept { return _pages[id >> BITS][id & (PAGE - 1)]; }
  T& at_existing(std::size_t id) noexcept { return _pages[id >> BITS][id & (PAGE - 1)]; }

 private:
  // Pages from the heap before the slab serves: about 1 MiB.
  static constexpr std::size_t HEAP_PAGES = std::max<std::size_t>((std::size_t{1} << 20) / (PAGE * sizeof(T)), 1);

  [[gnu::noinline]] T& get_new_page(std::size_t id) {
    const std::size_t p = id >> BITS;
    if (p >= _pages.size()) _pages.resize(std::max(p + 1, _pages.size() * 2));
    if (!_pages[p]) {
      static_assert(std::is_trivially_destructible_v<T>, "slab pages are dropped without destructors");
      if (_heap.size() < HEAP_PAGES) {
        _heap.reserve(HEAP_PAGES);
        _pages[p] = _heap.emplace_back(std::make_unique<T[]>(PAGE)).get();
      } else {
        T* page = static_cast<T*>(_slab.take(PAGE * sizeof(T)));
        std::uninitialized_value_construct_n(page, PAGE);
        _pages[p] = page;
      }
    }
    return _pages[p][id & (PAGE - 1)];
  }

  std::vector<T*> _pages;
  std::vector<std::unique_ptr<T[]>> _heap;
  detail::page_slab _slab;
};

template <class V>
class node_store {
 public:
  // first is 0 in a slot without a node; node id 0 is never stored.
  using value_type = std::pair<node_id, V>;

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
    basic_iterator(store* s, std::size_t i) noexcept : _s(s), _i(s->_ids.next(i, live_entry)) {}
    reference operator*() const noexcept { return _s->_ids.at_existing(_i); }
    pointer operator->() const noexcept { return &_s->_ids.at_existing(_i); }
    basic_iterator& operator++() noexcept {
      _i = _s->_ids.next(_i + 1, live_entry);
      return *this;
    }
    basic_iterator operator++(int) noexcept {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) noexcept { return a._i == b._i; }

   private:
    store* _s = nullptr;
    std::size_t _i = 0;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }

  // The live entry of id, or null.
  value_type* find(node_id id) noexcept { return const_cast<value_type*>(std::as_const(*this).find(id)); }
  const value_type* find(node_id id) const noexcept {
    const value_type* e = _ids.find(id);
    return e && e->first != 0 ? e : nullptr;
  }
  std::size_t count(node_id id) const noexcept { return find(id) ? 1 : 0; }
  void prefetch(node_id id) const noexcept { _ids.prefetch(id); }
  V& at(node_id id) { return const_cast<V&>(std::as_const(*this).at(id)); }
  const V& at(node_id id) const {
    const value_type* e = find(id);
    if (!e) throw std::out_of_range("node_store::at");
    return e->second;
  }

  // Adds id with v unless it is live; the entry and whether it was added.
  std::pair<value_type*, bool> try_emplace(node_id id, const V& v) {
    TULK_INVARIANT(id != 0);
    value_type& e = _ids.get(id);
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
  iterator end() noexcept { return {this, _ids.end_id()}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, _ids.end_id()}; }

 private:
  static bool live_entry(const value_type& e) noexcept { return e.first != 0; }

  id_pages<value_type> _ids;
  std::size_t _size = 0;
};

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
  // Walks the entries in id order, then the overflow map; yields values.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;  // values, not references
    using value_type = link_table::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    const_iterator(const link_table* t, std::size_t i, overflow_map::const_iterator o) noexcept
        : _t(t), _i(t->next_slot(i)), _o(o) {}
    value_type operator*() const noexcept {
      if (_i < _t->end_slot()) {
        const slot& s = _t->_ids.at_existing(_i >> 1).s[_i & 1];
        return {{static_cast<std::uint32_t>(_i >> 1), s.other}, s.bits};
      }
      return *_o;
    }
    const_iterator& operator++() noexcept {
      if (_i < _t->end_slot())
        _i = _t->next_slot(_i + 1);
      else
        ++_o;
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
    const link_table* _t = nullptr;
    std::size_t _i = 0;  // 2 * id + slot
    overflow_map::const_iterator _o;
  };
  using iterator = const_iterator;

  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }

  // The bits of l, or null.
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
  // The entry of the links whose larger id is node.
  void prefetch(node_id node) const noexcept { _ids.prefetch(node); }

  // Adds l with bits unless present; its bits and whether it was added.
  std::pair<misc_attr*, bool> try_emplace(link_id l, misc_attr bits) {
    TULK_INVARIANT(l.node != 0 && l.node2 != 0);
    entry& e = _ids.get(l.node);
    slot* free = nullptr;
    for (slot& s : e.s) {
      if (s.other == l.node2) return {&s.bits, false};
      if (s.other == 0 && !free) free = &s;
    }
    if (e.spilled != 0)
      if (const auto it = _overflow.find(l); it != _overflow.end()) return {&it->second, false};
    ++_size;
    if (free) {
      *free = {l.node2, bits};
      return {&free->bits, true};
    }
    ++e.spilled;
    return {&_overflow.emplace(l, bits).first->second, true};
  }

  // Adds {node, other} as the first link of node; false, changing nothing,
  // when node has links already (then try_emplace decides).
  bool emplace_first(node_id node, node_id other, misc_attr bits) {
    TULK_INVARIANT(node != 0 && other != 0);
    entry& e = _ids.get(node);
    if ((e.s[0].other | e.s[1].other | e.spilled) != 0) return false;
    e.s[0] = {other, bits};
    ++_size;
    return true;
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
  const_iterator end() const noexcept { return {this, end_slot(), _overflow.end()}; }

 private:
  // Slots are numbered 2 * id + slot.
  std::size_t end_slot() const noexcept { return 2 * _ids.end_id(); }
  std::size_t next_slot(std::size_t i) const noexcept {
    if (i & 1) {
      if (i < end_slot() && _ids.at_existing(i >> 1).s[1].other != 0) return i;
      ++i;
    }
    const std::size_t id = _ids.next(i >> 1, [](const entry& e) { return e.s[0].other != 0 || e.s[1].other != 0; });
    if (id == _ids.end_id()) return end_slot();
    return 2 * id + (_ids.at_existing(id).s[0].other != 0 ? 0 : 1);
  }

  id_pages<entry> _ids;
  overflow_map _overflow;
  std::size_t _size = 0;
};

// Cheap enough to be computed again for every entry of a bucket's chain,
// which std::unordered_map does while it looks a key up.
struct prop_id_hash {
  std::size_t operator()(const prop_id& p) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char c : p.key) h = (h ^ c) * 0x100000001b3ull;
    h ^= std::uint64_t{p.node} * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

class prop_store {
 public:
  using value_type = std::pair<const prop_id, std::string>;
  static constexpr std::size_t LISTED = 8;  // properties of a node in its list

 private:
  struct cell {
    std::optional<value_type> kv;
    std::uint32_t next = 0;  // the node's next cell + 1; 0 ends its list
  };

 public:
  // Walks the pool; the order means nothing.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = prop_store::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    const_iterator(std::deque<cell>::const_iterator it, std::deque<cell>::const_iterator end) noexcept
        : _it(it), _end(end) {
      settle();
    }
    reference operator*() const noexcept { return *_it->kv; }
    pointer operator->() const noexcept { return &*_it->kv; }
    const_iterator& operator++() noexcept {
      ++_it;
      settle();
      return *this;
    }
    const_iterator operator++(int) noexcept {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a._it == b._it; }

   private:
    void settle() noexcept {
      while (_it != _end && !_it->kv) ++_it;
    }
    std::deque<cell>::const_iterator _it, _end;
  };
  using iterator = const_iterator;

  std::size_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }

  // The property, or null.
  value_type* find(const prop_id& id) noexcept { return const_cast<value_type*>(std::as_const(*this).find(id)); }
  const value_type* find(const prop_id& id) const noexcept {
    const std::uint32_t* head = _heads.find(id.node);
    if (!head) return nullptr;
    for (std::uint32_t i = *head & CELL; i; i = _pool[i - 1].next)
      if (_pool[i - 1].kv->first.key == id.key) return &*_pool[i - 1].kv;
    if (!(*head & SPILLED)) return nullptr;
    const auto it = _overflow.find(id);
    return it == _overflow.end() ? nullptr : &*_pool[it->second - 1].kv;
  }
  std::size_t count(const prop_id& id) const noexcept { return find(id) ? 1 : 0; }
  // The head of the node's list.
  void prefetch(node_id node) const noexcept { _heads.prefetch(node); }

  // Adds id with value unless present; the entry and whether it was added.
  std::pair<value_type*, bool> try_emplace(const prop_id& id, std::string_view value) {
    if (value_type* had = find(id)) return {had, false};
    std::uint32_t& head = _heads.get(id.node);
    std::size_t listed = 0;
    for (std::uint32_t j = head & CELL; j && listed < LISTED; j = _pool[j - 1].next) ++listed;
    std::uint32_t i;
    if (_free.empty()) {
      _pool.emplace_back();
      i = static_cast<std::uint32_t>(_pool.size());
    } else {
      i = _free.back();
      _free.pop_back();
    }
    cell& c = _pool[i - 1];
    c.kv.emplace(id, std::string(value));
    ++_size;
    if (listed < LISTED) {
      c.next = head & CELL;
      head = i | (head & SPILLED);
    } else {
      _overflow.emplace(id, i);
      head |= SPILLED;
    }
    return {&*c.kv, true};
  }

  // 1 when id was present.
  std::size_t erase(const prop_id& id) {
    std::uint32_t* head = _heads.find(id.node);
    if (!head) return 0;
    // The head word keeps its flag; the cells' words hold no flag.
    for (std::uint32_t *link = head, mask = CELL; *link & mask; link = &_pool[(*link & mask) - 1].next, mask = ~0u) {
      const std::uint32_t i = *link & mask;
      cell& c = _pool[i - 1];
      if (c.kv->first.key != id.key) continue;
      *link = c.next | (*link & ~mask);
      release(i);
      return 1;
    }
    if (!(*head & SPILLED)) return 0;
    const auto it = _overflow.find(id);
    if (it == _overflow.end()) return 0;
    release(it->second);
    _overflow.erase(it);
    return 1;
  }

  const_iterator begin() const noexcept { return {_pool.begin(), _pool.end()}; }
  const_iterator end() const noexcept { return {_pool.end(), _pool.end()}; }

 private:
  static constexpr std::uint32_t SPILLED = 0x80000000u;  // head word: the node has overflow entries
  static constexpr std::uint32_t CELL = ~SPILLED;

  void release(std::uint32_t i) {
    cell& c = _pool[i - 1];
    c.kv.reset();
    c.next = 0;
    _free.push_back(i);
    --_size;
  }

  // The node's first listed cell + 1, and the flag SPILLED.
  id_pages<std::uint32_t> _heads;
  std::unordered_map<prop_id, std::uint32_t, prop_id_hash> _overflow;  // cell + 1
  std::deque<cell> _pool;          // addresses stay as it grows
  std::vector<std::uint32_t> _free;
  std::size_t _size = 0;
};

}  // namespace tulk
