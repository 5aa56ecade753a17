// The graph model's two memory resources: the overlay arena hands out
// aligned room, rewinds at reset() onto the blocks it keeps and gives large
// requests back; the table pool reuses a freed cell for the next request of
// its size class and leaves other classes and large requests alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <set>
#include <unordered_map>
#include <vector>

#include "fix/graph/overlay-arena.hh"
#include "fix/graph/table-pool.hh"

namespace {

bool aligned(const void* p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

TEST(OverlayArena, AlignedRoomRewoundOntoTheKeptBlocks) {
  tulk::overlay_arena arena;
  std::vector<void*> first;
  for (const std::size_t align : {1u, 8u, 16u, 64u, 4096u}) {
    for (int i = 0; i < 3; ++i) {
      void* p = arena.allocate(24, align);
      EXPECT_TRUE(aligned(p, align)) << align;
      std::memset(p, 0x5a, 24);
      first.push_back(p);
    }
  }
  // Past one block: a second one.
  std::vector<void*> many;
  for (std::size_t k = 0; k < 2 * tulk::overlay_arena::BLOCK / 1024; ++k) many.push_back(arena.allocate(1000, 8));
  EXPECT_EQ(std::set<void*>(many.begin(), many.end()).size(), many.size());
  void* large = arena.allocate(tulk::overlay_arena::BLOCK, 64);
  std::memset(large, 1, tulk::overlay_arena::BLOCK);
  arena.reset();
  // The same sequence lands where it landed before.
  std::vector<void*> again;
  for (const std::size_t align : {1u, 8u, 16u, 64u, 4096u})
    for (int i = 0; i < 3; ++i) again.push_back(arena.allocate(24, align));
  EXPECT_EQ(again, first);
}

TEST(OverlayArena, ServesAPmrTableThatIsRebuiltAfterReset) {
  tulk::overlay_arena arena;
  for (int round = 0; round < 3; ++round) {
    std::pmr::unordered_map<std::uint32_t, std::uint64_t> m(&arena);
    for (std::uint32_t i = 0; i < 100000; ++i) m.emplace(i, i * 3);
    EXPECT_EQ(m.size(), 100000u);
    EXPECT_EQ(m.at(77777), 233331u);
    m = decltype(m)(&arena);  // no bucket array left in the arena
    arena.reset();
  }
}

TEST(TablePool, AFreedCellServesTheNextRequestOfItsClass) {
  tulk::table_pool pool;
  void* a = pool.allocate(40, 8);
  void* b = pool.allocate(40, 8);
  void* c = pool.allocate(100, 16);
  EXPECT_TRUE(aligned(a, 16) && aligned(b, 16) && aligned(c, 16));
  EXPECT_NE(a, b);
  pool.deallocate(a, 40, 8);
  EXPECT_EQ(pool.allocate(33, 8), a) << "33 and 40 bytes share the class of 48";
  pool.deallocate(c, 100, 16);
  EXPECT_NE(pool.allocate(40, 8), c) << "another class";
  EXPECT_EQ(pool.allocate(112, 8), c);
  // Large and over-aligned requests go past the pool and come back to it.
  void* big = pool.allocate(4096, 8);
  void* wide = pool.allocate(64, 64);
  EXPECT_TRUE(aligned(wide, 64));
  pool.deallocate(big, 4096, 8);
  pool.deallocate(wide, 64, 64);
}

TEST(TablePool, ServesATableThroughEraseAndRefill) {
  tulk::table_pool pool;
  std::pmr::unordered_map<std::uint32_t, std::vector<int>> m(&pool);
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t i = 0; i < 50000; ++i) m[i].push_back(static_cast<int>(i));
    for (std::uint32_t i = 0; i < 50000; i += 2) m.erase(i);
    EXPECT_EQ(m.size(), 25000u);
    EXPECT_EQ(m.at(4001).front(), 4001);
    m.clear();
  }
}

}  // namespace
