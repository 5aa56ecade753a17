// tulk::fix::draw_cache<K...>: the canvas's index lists, one per key (a
// width class, a colour, a vertex array ...), each a run of vertex ranges
// separated by the primitive-restart index, so a whole key draws with one
// glDrawElements call. Entries replay sorted by key, so uniforms and vertex
// arrays change only where the key does.
//
//   draw_cache<unsigned, unsigned> c;
//   c.cache({colour, vao}, first, count);          // while collecting
//   c.finish([&](const std::vector<std::uint32_t>& idx) { return upload(idx); });
//   c.replay([&](const auto& key) { set(key); }, [&](const entry& e) { draw(e); });
//   c.clear([&](GLuint buf) { glDeleteBuffers(1, &buf); });
//
// Ownership: the cache holds the names of the element buffers that its
// upload function made; clear hands each back to the deleter. No GL call of
// its own, so it runs (and is tested) without a context.
// Threads: the thread whose GL context is current. Errors: none.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tulk::fix {

inline constexpr std::uint32_t restart_index = 0xFFFFFFFFu;

template <class... K>
class draw_cache {
 public:
  using key_type = std::tuple<K...>;
  struct entry {
    std::vector<std::pair<int, int>> items;  // (first, count)
    unsigned buffer = 0;                     // element buffer name
    std::intptr_t offset = 0;
    int count = 0;                           // indices
  };

  // Runs of one key are the common case (most marks share a colour), so
  // the last key's entry is kept and the map is searched only on a change.
  void cache(const key_type& key, int first, int count) {
    if (!_last || _last_key != key) {
      auto [it, fresh] = _map.try_emplace(key);
      if (fresh && !_spare.empty()) {
        it->second.items = std::move(_spare.back());
        _spare.pop_back();
      }
      _last = &it->second;
      _last_key = key;
    }
    _last->items.emplace_back(first, count);
  }

  // Builds every entry's index list, hands it to upload (which returns
  // the element buffer's name) and sorts the draw order by key.
  template <class Upload>
  void finish(Upload&& upload) {
    _order.clear();
    auto& idx = _idx;
    for (auto& [key, e] : _map) {
      _order.emplace_back(&key, &e);
      // A rebuild mostly walks the model in last time's order: no sort then.
      if (!std::is_sorted(e.items.begin(), e.items.end())) std::sort(e.items.begin(), e.items.end());
      std::size_t n = e.items.empty() ? 0 : e.items.size() - 1;
      for (const auto& item : e.items) n += static_cast<std::size_t>(std::max(item.second, 0));
      idx.resize(n);
      auto* out = idx.data();
      bool first_run = true;
      for (const auto& [first, count] : e.items) {
        if (!first_run) *out++ = restart_index;
        first_run = false;
        for (int i = 0; i < count; ++i) *out++ = static_cast<std::uint32_t>(first + i);
      }
      e.buffer = upload(static_cast<const std::vector<std::uint32_t>&>(idx));
      e.offset = 0;
      e.count = static_cast<int>(idx.size());
    }
    std::sort(_order.begin(), _order.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  }

  // For each entry in draw order: set_key(key, previous key or null), draw(entry).
  template <class SetKey, class Draw>
  void replay(SetKey&& set_key, Draw&& draw) const {
    const key_type* prev = nullptr;
    for (const auto& [key, e] : _order) {
      set_key(*key, prev);
      draw(*e);
      prev = key;
    }
  }

  template <class Delete>
  void clear(Delete&& del) {
    // The runs' room is kept for the next rebuild's keys.
    for (auto& [key, e] : _map) {
      if (e.buffer) del(e.buffer);
      e.items.clear();
      _spare.push_back(std::move(e.items));
    }
    _map.clear();
    _order.clear();
    _last = nullptr;
  }

  bool empty() const noexcept { return _map.empty(); }
  std::size_t size() const noexcept { return _map.size(); }
  const std::vector<std::pair<const key_type*, entry*>>& order() const noexcept { return _order; }

 private:
  struct key_hash {
    std::size_t operator()(const key_type& k) const noexcept {
      return std::apply([](const auto&... c) { return (std::size_t{0} ^ ... ^ std::hash<K>{}(c)); }, k);
    }
  };
  std::unordered_map<key_type, entry, key_hash> _map;
  std::vector<std::pair<const key_type*, entry*>> _order;
  key_type _last_key{};
  entry* _last = nullptr;  // _map's entry of _last_key; nodes stay put on rehash
  std::vector<std::vector<std::pair<int, int>>> _spare;
  std::vector<std::uint32_t> _idx;  // finish's scratch, kept for its room
};

}  // namespace tulk::fix
