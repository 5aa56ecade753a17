/*
 * Keeps decoded tiles in a hash map and counts their bytes in _total, which must change with each
 * insertion and removal. A lookup refreshes the tile's time stamp, and an insertion that exceeds
 * the high mark uses those stamps to choose what to drop. Entries are shared pointers, so removal
 * only ends the cache's own hold on a tile.
 */
#include "convert/tile-cache.hh"

#include <algorithm>

namespace tulk::convert {

bool cache_helper::entry::check(std::uint32_t tileW, std::uint32_t tileH, std::uint16_t spp) const noexcept {
  // An empty dat8 means the samples are 16 bits wide: 256 x 256 x 3 must then have a size of
  // 393216.
  const std::uint64_t sample = dat8.empty() ? 2 : 1;
  return w == tileW && h == tileH && size == std::uint64_t{tileW} * tileH * spp * sample;
}

std::shared_ptr<const cache_helper::entry> cache_helper::get(std::uint32_t zz, std::uint32_t x,
                                                             std::uint32_t y) const {
  std::lock_guard lk(_mu);
  auto it = _map.find({zz, x, y});
  if (it == _map.end()) return {};
  it->second->last_use = std::chrono::steady_clock::now();
  return it->second;
}

std::shared_ptr<const cache_helper::entry> cache_helper::insert(const key& k, std::shared_ptr<entry> e) {
  std::lock_guard lk(_mu);
  e->last_use = std::chrono::steady_clock::now();
  const bool ins = _map.emplace(k, e).second;
  // A key may be put again only after its tile has been evicted or cleared.
  TULK_INVARIANT(ins && "ins");
  _total += e->size;
  if (_total > _high) {
    std::vector<std::pair<std::chrono::steady_clock::time_point, key>> all;
    all.reserve(_map.size());
    for (const auto& [kk, v] : _map) all.emplace_back(v->last_use, kk);
    // Newest first, so the oldest is popped cheaply from the back. With a high mark of 300, a
    // total of 310 is cut to 200 or less.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    while (_total > _low && !all.empty()) {
      auto it = _map.find(all.back().second);
      _total -= it->second->size;
      _map.erase(it);
      all.pop_back();
    }
  }
  // Still valid even if the trimming above has just dropped it.
  return e;
}

void cache_helper::clear(std::uint32_t zz) {
  std::lock_guard lk(_mu);
  for (auto it = _map.begin(); it != _map.end();) {
    if (it->first.zz == zz) {
      _total -= it->second->size;
      it = _map.erase(it);
    } else {
      ++it;
    }
  }
}

std::uint64_t cache_helper::total() const {
  std::lock_guard lk(_mu);
  return _total;
}

}  // namespace tulk::convert
