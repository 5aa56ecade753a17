// The tracing commands' deltas and position fixes from a shown path:
// Extend, Branch and Attach by where the path starts and ends, the
// patch's node types and root text, the End state and the search window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fix/tracing-deltas.hh"

namespace {

using tulk::link_id;
using tulk::node_attr;
using tulk::fix::FixPos;
using tulk::fix::path_fixes;

// Runs a table of shown paths through the fix functions and compares the cursor fixes and the
// patch they give. Each path_case row holds both ends, the point count and the expected results;
// path_of turns it into a path delta, and FixesAndPatch runs once per row. The helpers here build
// expected positions: an existing node by id, a new node by offset, or a cleared one. The later
// tests use literal inputs.
constexpr FixPos node(std::uint32_t id) { return {FixPos::fix_node, id}; }
constexpr FixPos fresh(std::uint32_t offset) { return {FixPos::fix_new_node, offset}; }
constexpr FixPos cleared{FixPos::fix_clear, 0};

struct path_case {
  const char* name;
  link_id left, right;
  std::size_t n;  // path nodes
  std::int32_t type;
  FixPos extend_cur, branch_cur;
  bool attachable;
  path_fixes attach;
  std::string root;
  unsigned written_type;
};

const std::vector<path_case>& cases() {
  // New-node offsets count from 0 and skip a first point that is an existing node: node_to_free
  // has 3 points from node 10 and ends at fresh(1), while edge_piece_start_to_free has 5 new ones
  // and ends at fresh(4). In each row, attach is the branch position followed by the extend
  // position.
  static const std::vector<path_case> all = {
      {"node_to_node_type5", {10, 0}, {20, 0}, 4, 5, node(20), node(10), true, {node(10), node(20)}, "root=attach@20",
       5},
      {"node_to_edge_piece", {10, 0}, {21, 20}, 4, 3, fresh(2), node(10), true, {node(10), fresh(2)},
       "root=attach@21-20", 3},
      {"free_start_to_node", {0, 0}, {20, 0}, 3, 1, node(20), fresh(0), true, {fresh(0), node(20)}, "root=attach@20",
       1},
      {"edge_piece_start_to_free", {12, 11}, {0, 0}, 5, 2, fresh(4), fresh(0), false, {fresh(0), fresh(4)},
       "root=attach@0", 2},
      {"node_to_free", {10, 0}, {0, 0}, 3, 2, fresh(1), node(10), false, {node(10), fresh(1)}, "root=attach@0", 2},
      {"type_40_written_31", {10, 0}, {20, 0}, 2, 40, node(20), node(10), true, {node(10), node(20)},
       "root=attach@20", 31},
      {"second_id_only", {10, 0}, {0, 7}, 2, 0, fresh(0), node(10), true, {node(10), fresh(0)}, "root=attach@7", 0},
  };
  return all;
}

tulk::delta<tulk::add_edge_> path_of(const path_case& c) {
  tulk::delta<tulk::add_edge_> p{c.left, c.right, {}};
  for (std::size_t i = 0; i < c.n; ++i) {
    node_attr a(static_cast<double>(i), 1, 2);
    // Radius and the examined flag stay; the old type goes.
    a.misc = 0x10000 | 0x1a0 | 7;
    p.nodes.push_back(a);
  }
  return p;
}

class TracingDeltas : public ::testing::TestWithParam<path_case> {};

TEST_P(TracingDeltas, FixesAndPatch) {
  const auto& c = GetParam();
  const auto p = path_of(c);
  EXPECT_EQ(tulk::fix::extend_fixes(p), (path_fixes{c.extend_cur, cleared}));
  EXPECT_EQ(tulk::fix::branch_fixes(p), (path_fixes{c.branch_cur, cleared}));
  EXPECT_EQ(tulk::fix::path_attachable(p), c.attachable);
  EXPECT_EQ(tulk::fix::attach_fixes(p), c.attach);

  const auto d = tulk::fix::attach_delta(p, c.type);
  // A left end with a node id is linked to the patch's first node, number 1; a free start has
  // nothing to link.
  if (c.left.node != 0) {
    ASSERT_EQ(d.links.size(), 1u);
    EXPECT_EQ(d.links[0].first, 1u);
    EXPECT_EQ(d.links[0].second, c.left);
  } else {
    EXPECT_TRUE(d.links.empty());
  }
  ASSERT_EQ(d.props.size(), 1u);
  // The root text names the right end, so it sits on the last node, number n.
  EXPECT_EQ(d.props[0].first, c.n);
  EXPECT_EQ(d.props[0].second, c.root);
  ASSERT_EQ(d.nodes.size(), c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    // This is the preceding node's number counted from 1, so the first node has 0.
    EXPECT_EQ(d.nodes[i].second, i);
    EXPECT_EQ(d.nodes[i].first.ipos, p.nodes[i].ipos);
    // For type 40, 0x101a7 becomes 0x101bf: the type is capped at 31, whereas masking its low five
    // bits would give 8.
    EXPECT_EQ(d.nodes[i].first.misc, 0x10000u | 0x1a0u | c.written_type) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TracingDeltas, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TracingDeltasPath, TooShortIsNotAttachable) {
  // Both ends have ids, so the single point is what rules this out; two points pass in the table.
  EXPECT_FALSE(tulk::fix::path_attachable({{10, 0}, {20, 0}, {node_attr(1, 1, 1)}}));
}

TEST(EndState, PropOnTheNodeWithThePositionAsAttributes) {
  const tulk::fix::Position cur{0, 1024, -2048, 4096, 1};
  for (const auto& [text, prop] : {std::pair{"end", "state=end"}, std::pair{"", "state="}}) {
    const auto d = tulk::fix::end_state_delta(42, cur, text);
    EXPECT_EQ(d.link, (link_id{42, 0}));
    EXPECT_EQ(d.node.ipos, (std::array<std::int32_t, 3>{1024, -2048, 4096}));
    EXPECT_EQ(d.node.misc, 1u);
    EXPECT_EQ(d.prop, prop);
  }
}

TEST(ConnectWindow, TransferFractionsOfTheCatalogRange) {
  struct row {
    std::array<double, 2> range;
    double lo, hi;
    std::array<double, 2> window;
  };
  // Catalog ranges are fractions of full scale (the converter writes
  // "range=0 0.0587091" for a 12-bit stack), the search's own scale.
  for (const auto& r : {row{{0, 1}, 0, 1, {0, 1}}, row{{0, 1}, 0.2, 0.6, {0.2, 0.6}},
                        row{{0, 0.0587091}, 0, 1, {0, 0.0587091}},
                        row{{0.1, 0.3}, 0.25, 0.5, {0.15, 0.2}}}) {
    // In the last row, 0.25 and 0.5 of the range 0.1 to 0.3 give 0.1 + 0.25 * 0.2 = 0.15 and 0.1 +
    // 0.5 * 0.2 = 0.2.
    const auto w = tulk::fix::connect_window(r.range, r.lo, r.hi);
    EXPECT_DOUBLE_EQ(w[0], r.window[0]);
    EXPECT_DOUBLE_EQ(w[1], r.window[1]);
  }
}

}  // namespace
