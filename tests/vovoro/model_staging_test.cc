// The model's tables underneath the rules: the pooled allocator and the
// clearing of staging tables.
#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

#include "vovoro/model-priv.hh"
#include "vovoro/node-allocator.hh"
#include "vovoro/vovoro-model.hh"

namespace {

// A staging table: pooled, and emptied by clear_hash.
using table = std::unordered_map<std::uint32_t, vovoro_model::node_val, std::hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                                 tulk::node_allocator<std::pair<const std::uint32_t, vovoro_model::node_val>>>;

TEST(NodeAllocator, CellsAreReusedAndBlocksKept) {
  tulk::node_allocator<std::pair<const std::uint32_t, std::uint64_t>> a;
  std::vector<std::pair<const std::uint32_t, std::uint64_t>*> cells;
  for (int i = 0; i < 5000; ++i) cells.push_back(a.allocate(1));
  const auto& pool = a.pools()->entries;
  // 4 bytes of key, 4 of padding and 8 of value.
  EXPECT_EQ(pool.elem_size(), 16u);
  const std::size_t blocks = pool.num_blocks();
  // Rounded up: 5000 cells of 16 bytes are 80000 bytes, which at 32752 per block take 3 blocks.
  EXPECT_EQ(blocks, (5000 * 16 + 32751) / 32752);
  for (auto* c : cells) a.deallocate(c, 1);
  // As many cells as were just freed: if freed cells were not handed out again, the number of
  // blocks would grow.
  for (int i = 0; i < 5000; ++i) cells[static_cast<std::size_t>(i)] = a.allocate(1);
  EXPECT_EQ(pool.num_blocks(), blocks);
  // Arrays larger than a cell come from the heap; one-bucket arrays from
  // the bucket pool.
  auto* array = a.allocate(100);
  a.deallocate(array, 100);
  EXPECT_EQ(pool.num_blocks(), blocks);
  // The allocator made for another type shares the pools of the one it is built from, so its
  // bucket shows up in a.pools().
  tulk::node_allocator<void*> buckets(a);
  void** one = buckets.allocate(1);
  EXPECT_EQ(a.pools()->buckets.num_blocks(), 1u);
  buckets.deallocate(one, 1);
  for (auto* c : cells) a.deallocate(c, 1);
}

TEST(NodeAllocator, TablesShareNothing) {
  table x, y;
  x.emplace(1, vovoro_model::node_val{});
  y.emplace(1, vovoro_model::node_val{});
  EXPECT_NE(x.get_allocator().pools(), y.get_allocator().pools());
  EXPECT_FALSE(x.get_allocator() == y.get_allocator());
}

TEST(ClearHash, ThreeWaysEachLeaveAUsableTable) {
  // The sizes lie on both sides of 64 and of 8192. Only the upper limit shows from outside; 63 and
  // 64 must pass the same checks.
  for (const std::uint32_t n : {63u, 64u, 8191u, 8192u}) {
    table t;
    t.max_load_factor(vovoro_model::PRIV::MAX_LOAD);
    for (std::uint32_t i = 1; i <= n; ++i) t.emplace(i, vovoro_model::node_val{{}, i});
    const auto buckets = t.bucket_count();
    const auto pools = t.get_allocator().pools();
    vovoro_model::PRIV::clear_hash(t);
    EXPECT_TRUE(t.empty()) << n;
    if (n >= 8192) {
      // Dropped whole, with its memory.
      EXPECT_NE(t.get_allocator().pools(), pools) << n;
      EXPECT_LT(t.bucket_count(), buckets) << n;
    } else {
      EXPECT_EQ(t.get_allocator().pools(), pools) << n;
      EXPECT_EQ(t.bucket_count(), buckets) << n;
    }
    // The load factor was set by hand above, and a table that replaces the old one has to be given
    // it again.
    EXPECT_FLOAT_EQ(t.max_load_factor(), vovoro_model::PRIV::MAX_LOAD) << n;
    // emplace doesn't overwrite an existing key, so these inserts also rely on the old entries
    // being gone. nref is set to the key so that the lookup of 42 can check the value.
    for (std::uint32_t i = 1; i <= 100; ++i) t.emplace(i, vovoro_model::node_val{{}, i});
    EXPECT_EQ(t.size(), 100u) << n;
    EXPECT_EQ(t.at(42).nref, 42u) << n;
  }
}

}  // namespace
