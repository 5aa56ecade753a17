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

}  // namespace
