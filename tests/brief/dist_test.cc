#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brief/align.hh"
#include "brief/serialize.hh"
#include "testutil/swc-nodes.hh"

namespace {

using tulk::swc_node;
using tulk::brief::calcDist;
using tulk::brief::count_entries;
using tulk::brief::SerializedNeuron;
using tulk::brief::serialize;
using tulk_test::make_nodes;

constexpr double inf = std::numeric_limits<double>::infinity();

struct result {
  double score, match, nomatch;
  std::vector<std::pair<std::size_t, std::size_t>> matches;
};

result align(const std::vector<swc_node>& a, const std::vector<swc_node>& b, double step = inf) {
  result r;
  calcDist(serialize(a, step), serialize(b, step), r.matches, r.score, r.match, r.nomatch);
  return r;
}

TEST(DistSerialize, ResamplingRoundsHalvesToEven) {
  const std::vector<std::pair<double, std::size_t>> rows = {
      {0.5, 0}, {1, 0}, {1.2, 1}, {1.5, 1}, {2, 1}, {2.5, 2}, {3, 3}, {10.2, 10}};
  for (const auto& [len, inserted] : rows) {
    const auto nodes = make_nodes({{0, 0, 0, -1}, {len, 0, 0, 0}});
    const SerializedNeuron s = serialize(nodes, 1);
    ASSERT_EQ(s.nodes.size(), 2 + inserted) << len;
    EXPECT_EQ(count_entries(nodes, 1), s.nodes.size()) << len;
    // Evenly spaced, and the lengths still add up.
    for (std::size_t k = 0; k < s.nodes.size(); ++k)
      EXPECT_NEAR(s.nodes[k].pos.x, len * static_cast<double>(k) / static_cast<double>(inserted + 1), 1e-12) << len;
    EXPECT_NEAR(s.nodes[0].sub_len, len, 1e-12) << len;
  }
}

TEST(DistSerialize, BranchEntriesGetZeroLengthCopies) {
  // Root with two children; the first child has one more.
  const auto nodes = make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {0, 2, 0, 0}, {2, 0, 0, 1}});
  const SerializedNeuron s = serialize(nodes, inf);
  ASSERT_EQ(s.nodes.size(), 4u + 2u);
  EXPECT_EQ(count_entries(nodes, inf), 6u);
  const auto& root = s.nodes[0];
  EXPECT_TRUE(root.branch);
  ASSERT_EQ(root.children.size(), 2u);
  for (std::size_t c : root.children) {
    EXPECT_EQ(s.nodes[c].parent, 0u);
    EXPECT_EQ(s.nodes[c].seg_len, 0);
    EXPECT_FALSE(s.nodes[c].branch);
    EXPECT_EQ(s.nodes[c].pos, root.pos);
  }
  EXPECT_DOUBLE_EQ(root.sub_len, 4);
  EXPECT_TRUE(s.nodes.back().branch);
}

TEST(DistSerialize, NeedsOneTreeRootedAtTheFirstNode) {
  const std::vector<std::vector<swc_node>> bad = {
      {},
      make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {5, 5, 5, -1}}),
  };
  for (const auto& nodes : bad) {
    EXPECT_THROW(
        {
          try {
            serialize(nodes, inf);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "need one neuron per SWC file");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_THROW(count_entries(nodes, inf), std::runtime_error);
  }
}

TEST(DistAlign, SelfAndSingleNodes) {
  const auto chain = make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 1, 0, 1}, {4, 1, 0, 2}});
  const double cable = 1 + std::sqrt(2.0) + 2;
  for (double step : {inf, 0.3}) {
    const result self = align(chain, chain, step);
    EXPECT_NEAR(self.score, 0, 1e-6) << step;  // square roots of rounding errors
    EXPECT_NEAR(self.match, 2 * cable, 1e-9) << step;
    EXPECT_NEAR(self.nomatch, 0, 1e-9) << step;
    EXPECT_EQ(self.matches.front(), std::make_pair(std::size_t{0}, std::size_t{0}));
  }
  const result single = align(make_nodes({{0, 0, 0, -1}}), make_nodes({{3, 4, 0, -1}}));
  EXPECT_EQ(single.score, 0);
  EXPECT_EQ(single.match, 0);
  EXPECT_EQ(single.nomatch, 0);
}

TEST(DistAlign, ParallelLinesOneApart) {
  const auto a = make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {3, 0, 0, 1}, {4, 0, 0, 2}, {7, 0, 0, 3}});
  const auto b = make_nodes({{0, 1, 0, -1}, {3, 1, 0, 0}, {4, 1, 0, 1}, {6, 1, 0, 2}, {7, 1, 0, 3}});
  const result r = align(a, b);
  EXPECT_NEAR(r.score, 14, 1e-9);
  EXPECT_NEAR(r.match, 14, 1e-9);
  EXPECT_NEAR(r.nomatch, 0, 1e-9);
}

// The same tree listed depth first and breadth first aligns the same way
// with a third tree; match and nomatch always add up to both cables.
TEST(DistAlign, FileOrderDoesNotMatter) {
  // root 0 -> 1 -> 3, root 0 -> 2 -> 4 (breadth first)
  const auto breadth = make_nodes({{0, 0, 0, -1}, {2, 0, 0, 0}, {0, 2, 0, 0}, {4, 0.5, 0, 1}, {0.5, 4, 0, 2}});
  const auto depth = make_nodes({{0, 0, 0, -1}, {2, 0, 0, 0}, {4, 0.5, 0, 1}, {0, 2, 0, 0}, {0.5, 4, 0, 3}});
  const auto other = make_nodes({{0, 0.3, 0, -1}, {3, 0.3, 0, 0}, {5, 0, 0, 1}, {0.2, 2.5, 0, 0}});
  const double cable_tree = 2 + std::sqrt(4.25) + 2 + std::sqrt(4.25);
  const double cable_other = 3 + std::sqrt(4.09) + std::sqrt(0.04 + 4.84);
  const result x = align(breadth, other), y = align(depth, other);
  EXPECT_DOUBLE_EQ(x.score, y.score);
  EXPECT_DOUBLE_EQ(x.match, y.match);
  EXPECT_DOUBLE_EQ(x.nomatch, y.nomatch);
  EXPECT_NEAR(x.match + x.nomatch, cable_tree + cable_other, 1e-9);
  const result self = align(breadth, breadth);
  EXPECT_NEAR(self.score, 0, 1e-6);
  EXPECT_NEAR(self.nomatch, 0, 1e-9);
  EXPECT_NEAR(self.match, 2 * cable_tree, 1e-9);
}

TEST(DistAlign, TableBeyondTheMemoryLimitIsRefusedFirst) {
  EXPECT_NO_THROW(tulk::brief::check_grid_size(1000, 1000));
  try {
    tulk::brief::check_grid_size(100000, 100000);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("100000 x 100000 entries needs 670.6 GiB"), std::string::npos) << e.what();
  }
  // A step so small that the entries would not fit in memory.
  const auto nodes = make_nodes({{0, 0, 0, -1}, {1e6, 0, 0, 0}});
  EXPECT_GT(count_entries(nodes, 1e-9), 1000000000000000ull);
}

}  // namespace
