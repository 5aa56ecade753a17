#include "brief/f1score.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testutil/swc-nodes.hh"

namespace {

using tulk::swc_node;
using tulk::brief::f1_score;
using tulk_test::make_nodes;

double score(const std::vector<swc_node>& a, const std::vector<swc_node>& b) { return f1_score(a, {}, b, {}).score; }

std::vector<swc_node> shifted(std::vector<swc_node> nodes, double dx, double dy) {
  for (swc_node& n : nodes) {
    n.x += dx;
    n.y += dy;
  }
  return nodes;
}

const std::vector<swc_node> kChain = make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0.5, 0, 1}, {3, 0.5, 0, 2}});
const std::vector<swc_node> kEdge = make_nodes({{0, 0, 0, -1}, {10, 0, 0, 0}});

TEST(F1Score, HandComputedPairs) {
  const double sqrt101 = std::sqrt(101.0);
  struct row {
    std::string what;
    std::vector<swc_node> a, b;
    double expected;
  };
  const std::vector<row> rows = {
      {"identical chains", kChain, kChain, 1},
      {"roots farther apart than 100", kChain, shifted(kChain, 0, 150), 0},
      // B's edge counts when its upper end lies closer than 2.01 to A's
      // edge; A's edge of the pair always counts.
      {"parallel edge 2.00 away", kEdge, shifted(kEdge, 0, 2.0), 1},
      {"parallel edge 2.02 away", kEdge, shifted(kEdge, 0, 2.02), 0.5},
      // B goes on from A's end point up the y axis: its edge (10,0)-(10,10)
      // has its upper end on A and counts, (10,10)-(10,20) does not:
      // (10 + 10 + 10) / (10 + 30).
      {"partly matching", kEdge, make_nodes({{0, 0, 0, -1}, {10, 0, 0, 0}, {10, 10, 0, 1}, {10, 20, 0, 2}}), 0.75},
      // Both children of B fit A's only child; only one is matched, the
      // longer one: (10 + sqrt 101) / (10 + 10 + sqrt 101).
      {"one of two fitting children", kEdge, make_nodes({{0, 0, 0, -1}, {10, 0, 0, 0}, {10, 1, 0, 0}}),
       (10 + sqrt101) / (20 + sqrt101)},
      {"single nodes: no length at all", make_nodes({{0, 0, 0, -1}}), make_nodes({{3, 0, 0, -1}}), 0},
      {"an empty tree", kChain, {}, 0},
      // Only the tree of the first node counts, in the totals too.
      {"second tree ignored", kChain,
       make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0.5, 0, 1}, {3, 0.5, 0, 2}, {50, 50, 0, -1}, {60, 50, 0, 4}}), 1},
  };
  for (const row& r : rows) {
    EXPECT_NEAR(score(r.a, r.b), r.expected, 1e-12) << r.what;
    EXPECT_NEAR(score(r.b, r.a), r.expected, 1e-12) << r.what << ", reversed";
  }
}

TEST(F1Score, ReferenceDataIsReused) {
  const auto b1 = shifted(kChain, 0, 1);
  const auto b2 = make_nodes({{0, 0, 0, -1}, {10, 0, 0, 0}, {10, 10, 0, 1}});
  const auto first = f1_score(kChain, {}, b1, {});
  const auto second = f1_score(kChain, first.aux_a, b2, {});
  EXPECT_EQ(second.aux_a, first.aux_a);
  EXPECT_EQ(second.score, score(kChain, b2));
  EXPECT_EQ(f1_score(kChain, second.aux_a, b1, {}).score, first.score);
}

// A long wiggly line against a copy of itself moved sideways: the value
// must stay a fraction, falling as the copy moves away.
TEST(F1Score, FractionFallsWithDistance) {
  std::vector<swc_node> a;
  for (int k = 0; k < 200; ++k) {
    swc_node n;
    n.id = k + 1;
    n.x = k * 0.7;
    n.y = std::sin(k * 0.3);
    n.par_id = k - 1;
    a.push_back(n);
  }
  double last = 2;
  for (double dy : {0.0, 1.0, 1.9, 2.5, 30.0, 99.0, 101.0}) {
    const double s = score(a, shifted(a, 0, dy));
    EXPECT_GE(s, 0) << dy;
    EXPECT_LE(s, 1 + 1e-12) << dy;
    EXPECT_LE(s, last + 1e-12) << dy;
    last = s;
  }
  EXPECT_NEAR(score(a, a), 1, 1e-12);
  EXPECT_EQ(last, 0);
}

}  // namespace
