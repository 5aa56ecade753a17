// The tile cache of a conversion run: decoded tiles of slices, shared by
// the cube reads, keyed by (slice, tile x, tile y). Above the budget (high
// mark) the least recently used tiles go until the total is at most two
// thirds of it; a tile a reader still holds stays valid for that reader.
//
//   auto t = cache.get(zz, tx, ty);
//   if (!t) t = cache.put<std::uint16_t>(zz, tx, ty, tw, th, spp, std::move(samples));
//   const std::uint16_t* p = t->ptr<std::uint16_t>();
//
// Threads: every operation takes the cache's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "corelib/invariant.hh"

namespace tulk::convert {

class cache_helper {
 public:
  // Samples plane by plane: plane s at s * w * h, rows of w samples.
  struct entry {
    std::vector<std::uint8_t> dat8;
    std::vector<std::uint16_t> dat16;
    std::uint64_t size = 0;
    std::chrono::steady_clock::time_point last_use;
    std::uint32_t w = 0, h = 0;

    bool check(std::uint32_t tileW, std::uint32_t tileH, std::uint16_t spp) const noexcept;
    template <class T>
    const T* ptr() const {
      if constexpr (sizeof(T) == 1) {
        TULK_INVARIANT(!dat8.empty() && "dat8");
        return dat8.data();
      } else {
        TULK_INVARIANT(!dat16.empty() && "dat16");
        return dat16.data();
      }
    }
  };

  explicit cache_helper(std::uint64_t high) : _high(high), _low(high / 3 * 2) {}

  std::shared_ptr<const entry> get(std::uint32_t zz, std::uint32_t x, std::uint32_t y) const;
  template <class T>
  std::shared_ptr<const entry> put(std::uint32_t zz, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                   std::uint32_t h, std::uint16_t spp, std::vector<T> samples);
  void clear(std::uint32_t zz);
  std::uint64_t total() const;

 private:
  struct key {
    std::uint32_t zz, x, y;
    bool operator==(const key&) const = default;
  };
  struct key_hash {
    std::size_t operator()(const key& k) const noexcept {
      return static_cast<std::size_t>(((std::uint64_t{k.y} ^ (std::uint64_t{k.zz} * 952381)) * 1000667) ^ k.x);
    }
  };
  std::shared_ptr<const entry> insert(const key& k, std::shared_ptr<entry> e);

  mutable std::mutex _mu;
  std::unordered_map<key, std::shared_ptr<entry>, key_hash> _map;
  std::uint64_t _total = 0;
  const std::uint64_t _high, _low;
};

template <class T>
std::shared_ptr<const cache_helper::entry> cache_helper::put(std::uint32_t zz, std::uint32_t x, std::uint32_t y,
                                                             std::uint32_t w, std::uint32_t h, std::uint16_t spp,
                                                             std::vector<T> samples) {
  auto e = std::make_shared<entry>();
  e->size = std::uint64_t{w} * h * spp * sizeof(T);
  e->w = w;
  e->h = h;
  if constexpr (sizeof(T) == 1) e->dat8 = std::move(samples);
  else e->dat16 = std::move(samples);
  return insert({zz, x, y}, std::move(e));
}

}  // namespace tulk::convert
