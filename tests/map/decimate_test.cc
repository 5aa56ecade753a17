#include "map/decimate.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testutil/swc-nodes.hh"

namespace {

using tulk::swc_node;
using tulk::map::decimate_impl;
using tulk_test::make_nodes;

constexpr double inf = std::numeric_limits<double>::infinity();

// "id:parent-id" per node of the result, the parent given by its id.
std::string shape(const std::vector<swc_node>& nodes) {
  std::string s;
  for (const swc_node& n : nodes) {
    if (!s.empty()) s += ' ';
    s += std::to_string(n.id) + ':' +
         (n.par_id == -1 ? std::string("-") : std::to_string(nodes[static_cast<std::size_t>(n.par_id)].id));
  }
  return s;
}

TEST(Decimate, Cases) {
  struct row {
    std::string what;
    std::vector<swc_node> nodes;
    double d, h;
    std::string expected;
  };
  const std::vector<row> rows = {
      {"no interior node", make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}), 10, 1,
       "1:- 2:1 3:1 4:1"},
      {"collinear, chord within d", make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0, 0, 1}}), 2, 0.1, "1:- 3:1"},
      {"chord just above d", make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0, 0, 1}}), 1.999, 0.1, "1:- 2:1 3:2"},
      // Twice the triangle is 1, h^2 L^2 is 0.25 * 4: equal is allowed.
      {"deviation exactly h", make_nodes({{0, 0, 0, -1}, {1, 0.5, 0, 0}, {2, 0, 0, 1}}), 10, 0.5, "1:- 3:1"},
      {"deviation above h", make_nodes({{0, 0, 0, -1}, {1, 0.5000001, 0, 0}, {2, 0, 0, 1}}), 10, 0.5, "1:- 2:1 3:2"},
      {"folds back beyond its neighbour", make_nodes({{0, 0, 0, -1}, {3, 0, 0, 0}, {2, 0, 0, 1}}), 10, 1,
       "1:- 2:1 3:2"},
      {"returns to its start point", make_nodes({{0, 0, 0, -1}, {5, 0, 0, 0}, {0, 0, 0, 1}}), 10, 1, "1:- 2:1 3:2"},
      // From the leaf (0,0) up to the root (3,0), d = 2: both inner nodes
      // have area 0; the one nearer the leaf goes, then the other's chord
      // is too long.
      {"equal areas: nearer the leaf first", make_nodes({{3, 0, 0, -1}, {2, 0, 0, 0}, {1, 0, 0, 1}, {0, 0, 0, 2}}), 2,
       0.1, "1:- 2:1 4:2"},
      // From the leaf (0,-0.5) to the root (4,0.25), h = 0.6. (2,0.5) goes
      // first, then (3,0.5); (1,0.25) alone would fit the chord leaf-root,
      // but the removed (2,0.5) would then lie too far from it.
      {"removed points still bound the chord",
       make_nodes({{4, 0.25, 0, -1}, {3, 0.5, 0, 0}, {2, 0.5, 0, 1}, {1, 0.25, 0, 2}, {0, -0.5, 0, 3}}), 100, 0.6,
       "1:- 4:1 5:4"},
      // The root and the branch point (2,0) stay; each stretch goes on its
      // own: the bend at (3,1) is beyond h, the rest is straight.
      {"branch points stay",
       make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0, 0, 1}, {3, 0, 0, 2}, {3, 1, 0, 2}, {4, 0, 0, 3}, {5, 0, 0, 5},
                   {3, 2, 0, 4}, {3, 3, 0, 7}}),
       100, 0.1, "1:- 3:1 5:3 7:3 9:5"},
      {"an edge between two branch points",
       make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 1}, {1, 1, 0, 1}}), 100, 0.1,
       "1:- 2:1 3:1 4:2 5:2"},
  };
  for (const row& r : rows) EXPECT_EQ(shape(decimate_impl(r.nodes, r.d, r.h)), r.expected) << r.what;
}

TEST(Decimate, PinnedNodesStay) {
  const auto line = make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0, 0, 1}, {3, 0, 0, 2}, {4, 0, 0, 3}});
  EXPECT_EQ(shape(decimate_impl(line, inf, 0.1)), "1:- 5:1");
  EXPECT_EQ(shape(decimate_impl(line, inf, 0.1, {false, false, true, false, false})), "1:- 3:1 5:3");
}

TEST(Decimate, KeptNodesKeepTheirFields) {
  auto line = make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0, 0, 1}});
  line[2].type = 7;
  line[2].radius = 2.5;
  line[2].id = 99;
  const auto out = decimate_impl(line, 10, 0.1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].id, 99);
  EXPECT_EQ(out[1].type, 7);
  EXPECT_EQ(out[1].radius, 2.5);
  EXPECT_EQ(out[1].x, 2);
  EXPECT_EQ(out[1].par_id, 0);
}

// A long unbranched line goes in near-linear time.
TEST(Decimate, LongLine) {
  std::vector<swc_node> line;
  for (int k = 0; k < 100000; ++k) {
    swc_node n;
    n.id = k + 1;
    n.x = k * 0.1;
    n.par_id = k - 1;
    line.push_back(n);
  }
  const auto out = decimate_impl(line, 10, 0.01);
  // Chords of at most 10 over 10000 units of line.
  EXPECT_GE(out.size(), 1001u);
  EXPECT_LE(out.size(), 2002u);
  EXPECT_EQ(out.front().id, 1);
  EXPECT_EQ(out.back().id, 100000);
}

}  // namespace
