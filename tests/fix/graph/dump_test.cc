// Snapshot dumps of the committed model (exact bytes) and the comparison
// of two models.
#include <gtest/gtest.h>

#include "forest-gen.hh"
#include "graph-testing.hh"
#include "testutil/debug-lines.hh"

namespace {

using namespace graph_testing;

// The tests load or stage small models, dump them under a read lock and compare the bytes, which
// hex turns into text so that a mismatch can be read. One test fixes the byte layout, and another
// loads a dump into a second model and expects the same bytes again. The rest cover equal, which
// ignores edge ids but not what the edges hold. PRIV::of opens a model's inner state, to choose
// the edge ids before a load or to change a single value after it.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(GraphDump, AnEmptyModelHoldsOnlyTheCount) {
  edge_model m;
  // Four one-byte numbers, not one 32-bit number: commit 7, then zero entries, zero logs and zero
  // props.
  EXPECT_EQ(hex(bytes_of(m.lock_read().dump_state(7))), "07 00 00 00");
}

TEST(GraphDump, IsolatedVerticesFirstThenEdgesByIdThenSortedProps) {
  edge_model m;
  const node_attr p0({0, 0, 0}, 3);
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    p._free_edge_ids = {5, 2, 9};  // edges get 9, 2, 5 in this order
    // 7 goes in before 4 and both stay without an edge, so the dump must sort them.
    for (node_id n : {7, 4, 1, 2, 3, 11, 5, 6}) ASSERT_TRUE(p.gen_vert({0, 0}, n, p0));
    ASSERT_TRUE(p.gen_edge(1, 2, {p0, p0, p0}, {1, 10, 2}));
    ASSERT_TRUE(p.gen_edge(3, 11, {p0, p0}, {3, 11}));
    ASSERT_TRUE(p.gen_edge(5, 6, {p0, p0}, {5, 6}));
    // The props are staged out of order; the dump sorts them by node, then by name.
    ASSERT_TRUE(p.stage_prop_add({5, "root"}, "a"));
    ASSERT_TRUE(p.stage_prop_add({2, "state"}, "end"));
    ASSERT_TRUE(p.stage_prop_add({2, "error"}, ""));
    p._logs_d.push_back("l");
    ASSERT_TRUE(up.apply());
    ASSERT_EQ(up._edges.size(), 3u);
    ASSERT_TRUE(up._edges.contains(9));
  }
  // Node ids after an edge's first are zigzag differences: +9 becomes 18 = 0x12 and -8 becomes 15
  // = 0x0f. The points follow with their count, the first as x, y, z and misc; each further point
  // here equals the one before it and takes four zero bytes.
  const std::string expected =
      "05 "                                   // commit 2^32 + 5, low 32 bits
      "05 "                                   // five entries
      "01 04 01 00 00 00 03 "                 // vertex 4 alone
      "01 07 01 00 00 00 03 "                 // vertex 7 alone
      "02 03 10 02 00 00 00 03 00 00 00 00 "  // edge 2: 3, 3 + 8
      "02 05 02 02 00 00 00 03 00 00 00 00 "  // edge 5: 5, 5 + 1
      "03 01 12 0f 03 00 00 00 03 00 00 00 00 00 00 00 00 "  // edge 9: 1, +9, -8
      "01 01 6c "                                            // logs: "l"
      "03 02 06 65 72 72 6f 72 3d "                          // 2 error=
      "02 09 73 74 61 74 65 3d 65 6e 64 "                    // 2 state=end
      "05 06 72 6f 6f 74 3d 61";                             // 5 root=a
  EXPECT_EQ(hex(bytes_of(m.lock_read().dump_state((std::int64_t{1} << 32) + 5))), expected);
}

// The first model covers a branch at 3, a lone vertex 9 and a cycle through 10, 11 and 12; the
// second is a larger generated forest.
TEST(GraphDump, DumpInitDumpGivesTheSameBytes) {
  const std::vector<tulk::model_state> models = {
      {3,
       {chain({1, 2, 3}), chain({3, 4}), chain({3, 5, 6}), chain({9}), chain({10, 11}), chain({11, 12}),
        chain({12, 10})},
       {"first", "second"},
       {{2, "root=n"}, {6, "state=end"}, {9, "error="}}},
      forest({.nodes = 3000, .seed = 7}),
  };
  for (const auto& st : models) {
    edge_model a, b;
    ASSERT_NE(load(a, st), 0u);
    const std::string first = bytes_of(a.lock_read().dump_state(st.commit_num));
    // load_bytes returns the commit number it read, so this also checks that the number survives
    // the dump.
    ASSERT_EQ(load_bytes(b, first), st.commit_num);
    EXPECT_EQ(bytes_of(b.lock_read().dump_state(st.commit_num)), first);
    EXPECT_TRUE(a.lock_read().equal(b.lock_read()));
    expect_consistent(b);
  }
}

TEST(GraphEqual, HoldsAcrossRenumberedEdgeIds) {
  const tulk::model_state st{1, {chain({1, 2, 3}), chain({3, 4}), chain({3, 5})}, {}, {{1, "root=a"}}};
  edge_model a, b;
  // Set before the load, so that b's edges take these ids while a numbers its own.
  PRIV::of(b)._free_edge_ids = {12, 8, 3};
  ASSERT_EQ(load(a, st), 1u);
  ASSERT_EQ(load(b, st), 1u);
  auto ra = a.lock_read(), rb = b.lock_read();
  ASSERT_TRUE(rb._edges.contains(12) && rb._edges.contains(8) && rb._edges.contains(3));
  EXPECT_TRUE(ra.equal(rb));
  EXPECT_TRUE(rb.equal(ra));
}

TEST(GraphEqual, OneDifferingValueIsPrintedAroundBangEquals) {
  edge_model a, b;
  ASSERT_EQ(load(a, {1, {chain({1, 2})}, {}, {{1, "root=A"}}}), 1u);
  ASSERT_EQ(load(b, {1, {chain({1, 2})}, {}, {{1, "root=B"}}}), 1u);
  auto ra = a.lock_read(), rb = b.lock_read();
  bool same = true;
  const auto lines = tulk_test::capture_debug([&] { same = ra.equal(rb); });
  EXPECT_FALSE(same);
  // The value of the model passed as the argument comes first: b holds root=B.
  EXPECT_EQ(lines, std::vector<std::string>{"B!=A"});
}

TEST(GraphEqual, DiffersInPointsEdgeCountsOrEdgeLists) {
  const tulk::model_state st{1, {chain({1, 2, 3}), chain({3, 4}), chain({3, 5}), chain({6})}, {}, {}};
  struct change {
    const char* name;
    void (*apply)(PRIV&);
  };
  const std::vector<change> changes = {
      {"an edge-list entry more", [](PRIV& p) { p._vertices.at(3).edges.emplace_back(99, true); }},
      {"a vertex point", [](PRIV& p) { p._vertices.at(6).attr.misc ^= 1; }},
      {"an edge point", [](PRIV& p) { p._edges.begin()->second.points[0].ipos[2] += 1; }},
      {"an edge gone", [](PRIV& p) { p._edges.erase(p._edges.begin()); }},
      {"a prop more", [](PRIV& p) { p._props.try_emplace({6, "x"}, ""); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    edge_model a, b;
    ASSERT_EQ(load(a, st), 1u);
    ASSERT_EQ(load(b, st), 1u);
    // The change goes straight into b's committed state, past staging, and may leave it
    // inconsistent, as with an entry for edge 99 that doesn't exist. Each case therefore loads a
    // fresh pair.
    c.apply(PRIV::of(b));
    EXPECT_FALSE(a.lock_read().equal(b.lock_read()));
  }
}

}  // namespace
