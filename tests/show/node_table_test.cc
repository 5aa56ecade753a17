// The node table's storage: entries packed in the order they are made (the
// loop probe's walk relies on it), an emptied table refilled the same way,
// moves and swaps that keep every table's entries its own, and the blocks
// reported ahead of the filler while it asks for them.
#include "show/node-data.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using tulk::show::LinkData;
using tulk::show::NodeData;
using tulk::show::NodeTable;

void fill(NodeTable& t, std::int64_t first, std::int64_t last) {
  for (std::int64_t id = first; id <= last; ++id) {
    NodeData& n = t[id];
    n.id = id;
    n.radius = static_cast<double>(id) / 2;
    if (id % 3 == 0) n.annots.emplace_back("note=" + std::to_string(id));
  }
}

void expect_entries(const NodeTable& t, std::int64_t first, std::int64_t last, const std::string& what) {
  ASSERT_EQ(t.size(), static_cast<std::size_t>(last - first + 1)) << what;
  for (std::int64_t id = first; id <= last; ++id) {
    const NodeData& n = t.at(id);
    ASSERT_EQ(n.id, id) << what;
    ASSERT_EQ(n.radius, static_cast<double>(id) / 2) << what;
    ASSERT_EQ(n.annots.size(), id % 3 == 0 ? 1u : 0u) << what << ' ' << id;
  }
}

TEST(NodeTable, EntriesPackedInOrderAndRefilledSo) {
  NodeTable t;
  fill(t, 1, 1000);
  // The first block holds 64 entries, one slot after the other.
  const auto* base = reinterpret_cast<const char*>(&t.at(1));
  const std::ptrdiff_t slot = reinterpret_cast<const char*>(&t.at(2)) - base;
  EXPECT_GE(slot, static_cast<std::ptrdiff_t>(sizeof(NodeData)));
  for (std::int64_t id = 1; id <= 64; ++id)
    EXPECT_EQ(reinterpret_cast<const char*>(&t.at(id)) - base, (id - 1) * slot) << id;
  std::vector<const NodeData*> first;
  for (std::int64_t id = 1; id <= 1000; ++id) first.push_back(&t.at(id));
  t.clear();
  fill(t, 1, 1000);
  for (std::int64_t id = 1; id <= 1000; ++id) EXPECT_EQ(&t.at(id), first[static_cast<std::size_t>(id - 1)]) << id;
  expect_entries(t, 1, 1000, "refilled");
}

TEST(NodeTable, MovesAndSwapsKeepTheirOwnEntries) {
  NodeTable kept;
  {
    NodeTable a, b;
    fill(a, 1, 300);
    b = std::move(a);
    a = NodeTable();
    fill(a, 1000, 1100);  // a's own slots, not b's
    expect_entries(b, 1, 300, "moved");
    kept = std::move(b);
    NodeTable c;
    fill(c, 5000, 5010);
    std::swap(a, c);
    expect_entries(a, 5000, 5010, "swapped in");
    expect_entries(c, 1000, 1100, "swapped out");
  }  // a and c are gone; kept's entries came from b
  expect_entries(kept, 1, 300, "moved twice");
  // Erased entries' slots are reused while the others stay.
  for (std::int64_t id = 1; id <= 300; id += 2) kept.erase(id);
  for (std::int64_t id = 1; id <= 300; id += 2) kept[id].id = id;
  for (std::int64_t id = 2; id <= 300; id += 2) ASSERT_EQ(kept.at(id).radius, static_cast<double>(id) / 2) << id;
  EXPECT_EQ(kept.size(), 300u);
}

TEST(NodeTable, LinksFindTheirOtherEndsWhereNoted) {
  NodeTable t, u;
  fill(t, 1, 200);
  fill(u, 1, 2);
  NodeData far;  // off the heap: too far to note on most systems
  struct Case {
    const char* what;
    NodeData& from;
    NodeData& to;
  };
  const Case cases[] = {
      {"next entry", t.at(1), t.at(2)},
      {"entry before, later block", t.at(200), t.at(3)},
      {"other table", t.at(5), u.at(2)},
  };
  for (const Case& c : cases) {
    // Blocks and tables lie where the allocator put them: beyond 2^31
    // steps (as a sanitizer's allocator may place them) the end stays
    // unknown.
    const std::intptr_t d = reinterpret_cast<std::intptr_t>(&c.to) - reinterpret_cast<std::intptr_t>(&c.from);
    const std::intptr_t steps = d / std::intptr_t{alignof(NodeData)};
    const NodeData* noted = steps >= std::numeric_limits<std::int32_t>::min() &&
                                    steps <= std::numeric_limits<std::int32_t>::max()
                                ? &c.to
                                : nullptr;
    // Two links first, so this one lies beyond the inline ones.
    for (std::int64_t other : {1000, 1001}) c.from.link_ins(other).first->id = other;
    auto [l, added] = c.from.link_ins(c.to.id);
    ASSERT_TRUE(added) << c.what;
    l->id = c.to.id;
    EXPECT_EQ(c.from.other(*l), nullptr) << c.what;  // not noted yet
    c.from.note_other(*l, c.to);
    EXPECT_EQ(c.from.other(*l), noted) << c.what;
    // Still found once dropping another link moves it inline.
    c.from.keep_links_if([](const LinkData& k) { return k.id != 1000; });
    ASSERT_EQ(c.from.link_count(), 2u) << c.what;
    EXPECT_EQ(c.from.other(c.from.link(1)), noted) << c.what;
    EXPECT_EQ(c.from.other(c.from.link(0)), nullptr) << c.what;
  }
  // Unknown rather than wrong when the distance does not fit.
  NodeData& near = t.at(7);
  LinkData& l = *near.link_ins(-5).first;
  near.note_other(l, far);
  const NodeData* found = near.other(l);
  EXPECT_TRUE(found == nullptr || found == &far);
}

TEST(NodeTable, NewBlocksReportedTwoAheadWhileAsked) {
  NodeTable t;
  std::vector<std::pair<const char*, std::size_t>> blocks;
  t.get_allocator().on_new_block([&](void* start, std::size_t bytes) {
    blocks.emplace_back(static_cast<const char*>(start), bytes);
  });
  fill(t, 1, 1000);
  expect_entries(t, 1, 1000, "reported");
  // Blocks of 64, 128, ... 1024 slots hold the thousand: the fifth is in
  // use and two more are ready.
  ASSERT_EQ(blocks.size(), 7u);
  const auto block_of = [&](const NodeData& n) {
    const auto* p = reinterpret_cast<const char*>(&n);
    for (std::size_t b = 0; b < blocks.size(); ++b)
      if (p >= blocks[b].first && p < blocks[b].first + blocks[b].second) return static_cast<int>(b);
    return -1;
  };
  EXPECT_EQ(block_of(t.at(1)), 0);
  EXPECT_EQ(block_of(t.at(64)), 0);
  EXPECT_EQ(block_of(t.at(65)), 1);
  EXPECT_EQ(block_of(t.at(1000)), 4);
  for (std::size_t b = 1; b < blocks.size(); ++b) EXPECT_EQ(blocks[b].second, 2 * blocks[b - 1].second) << b;
  // The ready blocks are used in turn, and no more are reported once the
  // filler is done.
  t.get_allocator().on_new_block({});
  fill(t, 1001, 9000);
  EXPECT_EQ(blocks.size(), 7u);
  EXPECT_EQ(block_of(t.at(1984)), 4);
  EXPECT_EQ(block_of(t.at(1985)), 5);
  EXPECT_EQ(block_of(t.at(8128)), 6);
  EXPECT_EQ(block_of(t.at(8129)), -1);
  expect_entries(t, 1, 9000, "after the hook");
}

}  // namespace
