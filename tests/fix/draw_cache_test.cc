// The canvas's draw lists without GL: ranges joined by the restart index
// in ascending order, entries replayed sorted by key (the width class as a
// signed number), every element buffer handed back once on clear.
#include "fix/draw-cache.hh"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using tulk::fix::draw_cache;
using tulk::fix::restart_index;
using idx = std::vector<std::uint32_t>;

TEST(DrawCache, RangesJoinWithTheRestartIndexInAscendingOrder) {
  draw_cache<unsigned, unsigned> c;
  c.cache({7, 1}, 10, 3);
  c.cache({7, 1}, 2, 2);
  c.cache({7, 1}, 20, 1);
  std::vector<idx> uploaded;
  c.finish([&](const idx& v) {
    uploaded.push_back(v);
    return static_cast<unsigned>(uploaded.size());
  });
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0], (idx{2, 3, restart_index, 10, 11, 12, restart_index, 20}));
  ASSERT_EQ(c.order().size(), 1u);
  EXPECT_EQ(c.order()[0].second->count, 8);
  EXPECT_EQ(c.order()[0].second->buffer, 1u);
}

TEST(DrawCache, EntriesReplayInKeyOrderAndClearReturnsEveryBuffer) {
  draw_cache<int, unsigned, unsigned> c;
  const std::tuple<int, unsigned, unsigned> keys[] = {{2, 5, 9}, {1, 0xFFFF00, 3}, {2, 5, 4}, {-1, 7, 7}, {1, 3, 3}};
  for (const auto& k : keys) c.cache(k, 0, 1);
  unsigned next = 100;
  c.finish([&](const idx&) { return next++; });
  std::vector<std::tuple<int, unsigned, unsigned>> seen;
  int firsts = 0;
  c.replay(
      [&](const auto& key, const auto* prev) {
        seen.push_back(key);
        firsts += prev == nullptr;
      },
      [](const auto&) {});
  EXPECT_EQ(seen, (std::vector<std::tuple<int, unsigned, unsigned>>{
                      {-1, 7, 7}, {1, 3, 3}, {1, 0xFFFF00, 3}, {2, 5, 4}, {2, 5, 9}}));
  EXPECT_EQ(firsts, 1);
  std::map<unsigned, int> deleted;
  c.clear([&](unsigned b) { ++deleted[b]; });
  EXPECT_EQ(deleted.size(), 5u);
  for (const auto& [b, n] : deleted) EXPECT_EQ(n, 1) << b;
  EXPECT_TRUE(c.empty());
  c.clear([&](unsigned) { ADD_FAILURE() << "nothing left to delete"; });
}

// A cache rebuilt after a clear (its runs' room reused, the last key
// remembered while collecting) uploads what a fresh one does, for keys that
// interleave, repeat, or are new.
TEST(DrawCache, ARebuiltCacheUploadsWhatAFreshOneDoes) {
  using key = std::tuple<unsigned, unsigned>;
  struct item {
    key k;
    int first, count;
  };
  using pass = std::vector<item>;
  const auto collect = [](draw_cache<unsigned, unsigned>& c, const pass& p) {
    for (const auto& [k, first, count] : p) c.cache(k, first, count);
    std::vector<idx> uploaded;
    c.finish([&](const idx& v) {
      uploaded.push_back(v);
      return static_cast<unsigned>(uploaded.size());
    });
    std::map<key, idx> by_key;
    for (const auto& [k, e] : c.order()) by_key[*k] = uploaded.at(e->buffer - 1);
    return by_key;
  };
  const struct {
    const char* name;
    pass before, now;
  } cases[] = {
      {"same keys, same order", {{{1, 1}, 0, 2}, {{1, 1}, 2, 3}}, {{{1, 1}, 0, 2}, {{1, 1}, 2, 3}}},
      {"interleaved keys", {{{1, 1}, 0, 1}}, {{{1, 1}, 5, 1}, {{2, 1}, 0, 2}, {{1, 1}, 1, 1}, {{2, 1}, 9, 1}}},
      {"runs out of order", {{{3, 3}, 0, 4}, {{3, 3}, 8, 4}}, {{{3, 3}, 8, 2}, {{3, 3}, 0, 2}, {{3, 3}, 4, 1}}},
      {"fewer keys than before", {{{1, 1}, 0, 1}, {{2, 2}, 1, 1}, {{3, 3}, 2, 1}}, {{{4, 4}, 7, 3}}},
      {"nothing now", {{{1, 1}, 0, 1}}, {}},
  };
  for (const auto& c : cases) {
    draw_cache<unsigned, unsigned> reused, fresh;
    collect(reused, c.before);
    reused.clear([](unsigned) {});
    EXPECT_EQ(collect(reused, c.now), collect(fresh, c.now)) << c.name;
  }
}

}  // namespace
