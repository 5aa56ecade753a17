// The id-indexed tables beyond their first heap pages, where pages come
// from the huge-page slab: entries found, walked in id order, erased.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "vovoro/model-tables.hh"

namespace {

TEST(ModelTables, NodesAcrossHeapAndSlabPagesWalkInIdOrder) {
  tulk::node_store<std::uint64_t> nodes;
  // Dense at first, then sparse far beyond the heap pages, then dense again.
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; id < 300000; id += 7) ids.push_back(id);
  for (std::uint32_t id = 5000000; id < 5300000; id += 4096) ids.push_back(id);
  for (std::uint32_t id = 9000000; id < 9010000; ++id) ids.push_back(id);
  for (const std::uint32_t id : ids) ASSERT_TRUE(nodes.try_emplace(id, std::uint64_t{id} * 3).second);
  EXPECT_EQ(nodes.size(), ids.size());
  for (const std::uint32_t id : ids) {
    const auto* e = nodes.find(id);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ(e->second, std::uint64_t{id} * 3);
  }
  EXPECT_EQ(nodes.find(2), nullptr);
  EXPECT_EQ(nodes.find(5000001), nullptr);
  EXPECT_EQ(nodes.find(4000000000u), nullptr);

  std::vector<std::uint32_t> walked;
  for (const auto& [id, v] : nodes) walked.push_back(id);
  EXPECT_EQ(walked, ids);

  EXPECT_EQ(nodes.erase(9000005), 1u);
  EXPECT_EQ(nodes.erase(9000005), 0u);
  EXPECT_EQ(nodes.find(9000005), nullptr);
  EXPECT_TRUE(nodes.try_emplace(9000005, 1).second);
  EXPECT_EQ(nodes.size(), ids.size());
}

TEST(ModelTables, LinksOfIdsOnSlabPages) {
  tulk::link_table links;
  for (std::uint32_t id = 2; id < 600000; ++id) ASSERT_TRUE(links.try_emplace({id, id - 1}, id & 0xff).second);
  // A third link at one id goes to the overflow map.
  ASSERT_TRUE(links.try_emplace({500000, 7}, 1).second);
  ASSERT_TRUE(links.try_emplace({500000, 9}, 2).second);
  EXPECT_FALSE(links.try_emplace({500000, 9}, 3).second);
  EXPECT_EQ(links.size(), 600000u);
  ASSERT_NE(links.find({599999, 599998}), nullptr);
  EXPECT_EQ(*links.find({599999, 599998}), 599999u & 0xff);
  EXPECT_EQ(*links.find({500000, 9}), 2u);
  EXPECT_EQ(links.erase({500000, 7}), 1u);
  EXPECT_EQ(links.find({500000, 7}), nullptr);
}

}  // namespace
