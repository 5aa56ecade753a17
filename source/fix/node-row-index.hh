// tulk::fix::node_row_index: node id -> row number for the neuron list,
// an open-addressing table (linear probing, at most half full) in one
// flat array, so that finding one row among 10^5 costs one cache line
// where a node-based map walks three or four scattered allocations.
// Entries are only added or reassigned; clear() starts over (the list
// rebuilds its index after removals).
//
//   node_row_index rows;
//   rows.reserve(n);
//   rows.assign(node, 17);
//   if (const std::size_t r = rows.find(node); r != node_row_index::npos) ...
//
// Ownership: a value type. Threads: one owner. Errors: none (std::bad_alloc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corelib/model.hh"

namespace tulk::fix {

class node_row_index {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Drops every entry, keeping the table's size.
  void clear() noexcept {
    for (slot& s : _slots) s.row_1 = 0;
    _size = 0;
  }
  // Room for n entries without growing.
  void reserve(std::size_t n) {
    if (2 * n > _slots.size()) rehash(2 * n);
  }
  // Adds node -> row, or sets the row of a node already there; rows stay
  // below 2^32 - 1.
  void assign(node_id node, std::size_t row) {
    if (2 * (_size + 1) > _slots.size()) rehash(2 * (_size + 1));
    slot& s = _slots[probe(node)];
    if (s.row_1 == 0) {
      s.node = node;
      ++_size;
    }
    s.row_1 = static_cast<std::uint32_t>(row + 1);
  }
  // The node's row; npos when it has none.
  std::size_t find(node_id node) const noexcept {
    if (_slots.empty()) return npos;
    const slot& s = _slots[probe(node)];
    return s.row_1 == 0 ? npos : std::size_t{s.row_1} - 1;
  }
  std::size_t size() const noexcept { return _size; }

 private:
  struct slot {
    node_id node;
    std::uint32_t row_1 = 0;  // row + 1; 0 marks an empty slot
  };

  // Fibonacci hashing spreads runs of ids (2k + 1, as snapshots number
  // them) over the whole table.
  std::size_t home(node_id node) const noexcept {
    return static_cast<std::size_t>((std::uint64_t{static_cast<std::uint32_t>(node)} * 0x9E3779B97F4A7C15ull) >>
                                    _shift);
  }
  // The node's slot, or the empty slot where it would go; the table is
  // never full.
  std::size_t probe(node_id node) const noexcept {
    const std::size_t mask = _slots.size() - 1;
    std::size_t i = home(node);
    while (_slots[i].row_1 != 0 && _slots[i].node != node) i = (i + 1) & mask;
    return i;
  }
  // At least n slots, a power of two (and at least 16).
  void rehash(std::size_t n) {
    std::size_t cap = 16;
    int bits = 4;
    while (cap < n) {
      cap *= 2;
      ++bits;
    }
    std::vector<slot> old(cap);
    old.swap(_slots);
    _shift = 64 - bits;
    _size = 0;
    for (const slot& s : old)
      if (s.row_1 != 0) assign(s.node, s.row_1 - 1);
  }

  std::vector<slot> _slots;
  std::size_t _size = 0;
  int _shift = 64;
};

}  // namespace tulk::fix
