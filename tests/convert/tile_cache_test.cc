// The conversion run's tile cache: hits, eviction by least recent use down
// to two thirds of the budget, a tile kept alive by its reader, and the
// drop of one slice's tiles.
#include <gtest/gtest.h>

#include <thread>

#include "convert/tile-cache.hh"

namespace tulk::convert {
namespace {

// Each tile: 10 x 10 x 1 samples of 16 bits = 200 bytes.
std::shared_ptr<const cache_helper::entry> put(cache_helper& c, std::uint32_t zz, std::uint32_t x) {
  std::vector<std::uint16_t> v(100, static_cast<std::uint16_t>(zz * 1000 + x));
  return c.put<std::uint16_t>(zz, x, 0, 10, 10, 1, std::move(v));
}

TEST(TileCache, EvictsLeastRecentlyUsedToTwoThirds) {
  cache_helper c(1000);  // low mark 666: three tiles
  for (std::uint32_t x = 0; x < 5; ++x) {
    put(c, 0, x * 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(c.total(), 1000u);
  ASSERT_TRUE(c.get(0, 0, 0));  // the oldest is now the most recent
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto held = put(c, 1, 0);  // 1200 > 1000: down to 600
  EXPECT_EQ(c.total(), 600u);
  EXPECT_TRUE(c.get(0, 0, 0));
  EXPECT_TRUE(c.get(1, 0, 0));
  EXPECT_TRUE(c.get(0, 40, 0));
  EXPECT_FALSE(c.get(0, 10, 0));
  EXPECT_FALSE(c.get(0, 30, 0));
  EXPECT_TRUE(held->check(10, 10, 1));
  EXPECT_FALSE(held->check(10, 10, 2));
  EXPECT_EQ(held->ptr<std::uint16_t>()[99], 1000);
}

TEST(TileCache, ZeroBudgetKeepsNothingButTheReadersTile) {
  cache_helper c(0);
  auto t = put(c, 3, 0);
  EXPECT_EQ(c.total(), 0u);
  EXPECT_FALSE(c.get(3, 0, 0));
  EXPECT_EQ(t->ptr<std::uint16_t>()[0], 3000);
}

TEST(TileCache, ClearDropsOneSlice) {
  cache_helper c(1 << 20);
  put(c, 1, 0);
  put(c, 1, 10);
  put(c, 2, 0);
  c.clear(1);
  EXPECT_EQ(c.total(), 200u);
  EXPECT_FALSE(c.get(1, 0, 0));
  EXPECT_TRUE(c.get(2, 0, 0));
}

}  // namespace
}  // namespace tulk::convert
