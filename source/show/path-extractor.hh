// path_extractor: cuts an undirected graph, given as both directed ends of
// every link, into unbranched paths between break nodes (roots, ends and
// branch points); a closed ring without one comes out as a path whose
// first and last entries are the same node.
//
//   pextr.refresh();
//   for each link a-b: pextr.do_insert(a, b); pextr.do_insert(b, a);
//   pextr.add_end(root);
//   pextr.find_ends();
//   while (pextr.next_path(path)) ...;
//
// Removed entries are kept and reused by later insertions, so repeated
// preparations (every playback step) allocate little. Nothing is inserted
// between find_ends and the last next_path. One object, one
// thread at a time: the process-wide pextr is guarded by pextr_mtx.
// A link recorded on one end only is a broken invariant: the program
// stops with "eq_hits: " lines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk::show {

template <class T>
class path_extractor {
 public:
  static constexpr T nil = T(-1);
  using map_type = std::unordered_multimap<T, T>;

  // At the start of a preparation: no entry may be left from the last one.
  void refresh() {
    TULK_INVARIANT(_adjs.empty());
    _ends.clear();
    _wide.clear();
    _hint = _adjs.end();
  }

  // After a preparation that failed halfway: drops what it left.
  void discard() {
    _adjs.clear();
    _ends.clear();
    _wide.clear();
    _hint = _adjs.end();
  }

  void do_insert(T a, T b) {
    if (_spare.empty()) {
      _hint = _adjs.emplace_hint(_hint, a, b);
      return;
    }
    auto nh = std::move(_spare.back());
    _spare.pop_back();
    nh.key() = a;
    nh.mapped() = b;
    _hint = _adjs.insert(_hint, std::move(nh));
  }

  void do_erase(typename map_type::const_iterator it) {
    if (it == _hint) _hint = _adjs.end();
    _spare.push_back(_adjs.extract(it));
  }

  void add_end(T node) {
    if (node != nil) _ends.insert(node);
  }

  // Every node without exactly two entries becomes a break node; those
  // with many get the set of their other ends.
  void find_ends() {
    for (auto it = _adjs.begin(); it != _adjs.end();) {
      const T key = it->first;
      const auto first = it;
      std::size_t n = 0;
      for (; it != _adjs.end() && it->first == key; ++it) ++n;
      if (n != 2) add_end(key);
      if (n > WIDE) index_wide(key, first, it);
    }
  }

  bool empty() const noexcept { return _adjs.empty(); }

  // The next path into `path` (cleared first); false when none is left.
  bool next_path(std::vector<T>& path) {
    path.clear();
    while (!_adjs.empty() && walked_wide(*_adjs.begin())) do_erase(_adjs.begin());
    if (_adjs.empty()) {
      _wide.clear();
      return false;
    }
    const auto [a, b] = *_adjs.begin();
    TULK_INVARIANT(a != b);
    extend_path(path, a, b);
    std::reverse(path.begin(), path.end());
    extend_path(path, b, a);
    return true;
  }

  // Walks from `to`, having come from `from`, appending every node, until
  // a break node, a branch, an end or the start again.
  void extend_path(std::vector<T>& path, T from, T to) {
    const T start = from;
    for (;;) {
      path.push_back(to);
      if (!_wide.empty())
        if (const auto w = _wide.find(to); w != _wide.end()) {
          // A break node: only the way back goes. Its entry stays in the
          // map until it comes first: a node's entries share a bucket,
          // and taking out one in the middle walks the bucket up to it.
          if (w->second.erase(from) != 1) broken(0, from);
          return;
        }
      auto [first, last] = _adjs.equal_range(to);
      typename map_type::iterator back = last, other = last;
      std::size_t hits = 0, others = 0;
      for (auto it = first; it != last; ++it) {
        if (it->second == from) {
          ++hits;
          back = it;
        } else {
          ++others;
          other = it;
        }
      }
      if (hits != 1) broken(hits, from);
      do_erase(back);
      if (others != 1 || _ends.count(to) || other->second == start) return;
      const T next = other->second;
      do_erase(other);
      from = to;
      to = next;
    }
  }

  const std::unordered_set<T>& ends() const noexcept { return _ends; }

 private:
  // Past this many entries a node's are looked up, not scanned: a soma
  // with 200,000 branches is come back to once per branch.
  static constexpr std::size_t WIDE = 64;

  void index_wide(T key, typename map_type::iterator first, typename map_type::iterator last) {
    std::unordered_set<T> others;
    others.reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (auto it = first; it != last; ++it)
      // An end given twice stays scanned, and the walk reports it.
      if (!others.insert(it->second).second) return;
    _wide.emplace(key, std::move(others));
  }

  // An entry of a wide node whose way back a walk has taken.
  bool walked_wide(const typename map_type::value_type& e) const {
    if (_wide.empty()) return false;
    const auto w = _wide.find(e.first);
    return w != _wide.end() && !w->second.contains(e.second);
  }

  [[noreturn]] void broken(std::size_t hits, T from) {
    print("eq_hits: ", hits, ",", from);
    for (const auto& [k, v] : _adjs) print("eq_hits: ", k, ":", v);
    std::abort();
  }

  map_type _adjs;
  std::unordered_set<T> _ends;
  // The other ends not yet walked back from, of each wide node.
  std::unordered_map<T, std::unordered_set<T>> _wide;
  std::vector<typename map_type::node_type> _spare;
  typename map_type::iterator _hint = _adjs.end();
};

// The one extractor every preparation uses, and its guard for the whole of
// a preparation.
extern path_extractor<std::int64_t> pextr;
extern std::mutex pextr_mtx;

}  // namespace tulk::show
