// The searches' toolkit: the distance walk, the connected-edge distances,
// the best-candidate record and the annotation rankers.
#include <gtest/gtest.h>

#include "fix/graph/search-passes.hh"
#include "fix/graph/traverse-helper.hh"
#include "search-testing.hh"

namespace {

using namespace search_testing;
using tulk::traverse_helper;

// Edge 1 - 101..109 - 2, 11 points along x.
class SearchWalk : public ::testing::Test {
 protected:
  // The ten steps are one unit each, so step counts can be read off the ids: 104 is four steps
  // from 1 and six from 2.
  void SetUp() override { build(m, {{run(between(1, 101, 9, 2), {0, 0, 0}, {10, 0, 0})}, {}}); }
  edge_model m;
};

TEST_F(SearchWalk, TheCurrentEdgeIsMeasuredFromTheCurrentNode) {
  auto r = m.lock_read();
  // Node 104 is index 4 from vertex 1 (the edge may run either way).
  traverse_helper h(r, point_of(r, 104));
  h.set_current(104);
  // Ends of the edge that holds the current node get negative distances. Adding a node's steps
  // from vertex 1 then gives its offset from 104: -4 + 7 = 3 for 107, and -4 + 2 = -2, so 2 steps,
  // for 102. Positive values would give 11 and 6.
  EXPECT_EQ(h.distmap, (std::unordered_map<node_id, double>{{1, -4.0}, {2, -6.0}}));
  const auto& e = r._edges.at(r._nodes.at(104).edge);
  traverse_helper::cond_conn c(h);
  ASSERT_TRUE(c.test_edge(e));
  EXPECT_EQ(c.distance(e, r._nodes.at(107).index()), 3.0);
  EXPECT_EQ(c.distance(e, r._nodes.at(102).index()), 2.0);
}

TEST_F(SearchWalk, FromAVertexDistancesGrowFromZero) {
  auto r = m.lock_read();
  traverse_helper h(r, point_of(r, 1));
  h.set_current(1);
  EXPECT_EQ(h.distmap, (std::unordered_map<node_id, double>{{1, 0.0}, {2, 10.0}}));
  // The comparison above takes -0.0 for 0.0, so the sign needs its own check; a negative sign
  // belongs to a current node inside an edge.
  EXPECT_FALSE(std::signbit(h.distmap.at(1)));
  const auto& e = r._edges.at(r._nodes.at(103).edge);
  traverse_helper::cond_conn c(h);
  ASSERT_TRUE(c.test_edge(e));
  EXPECT_EQ(c.distance(e, r._nodes.at(103).index()), 3.0);
}

TEST(SearchWalkRoutes, TheRouteWithFewerEdgesFoundFirstWins) {
  // 1 to 2 directly in 20 steps, or through vertex 3 (which has a stub to
  // 4) in 3 + 3 steps; the root and the stubs keep 1, 2 and 3 vertices.
  edge_model m;
  build(m, {{run(between(1, 100, 19, 2), {0, 0, 0}, {20, 0, 0}), run(between(1, 200, 2, 3), {0, 0, 0}, {3, 5, 0}),
             run(between(3, 210, 2, 2), {3, 5, 0}, {20, 0, 0}), run({3, 4}, {3, 5, 0}, {3, 9, 0}),
             run({2, 5}, {20, 0, 0}, {20, 9, 0})},
            {{1, "root=a"}}});
  auto r = m.lock_read();
  traverse_helper h(r, point_of(r, 1));
  h.set_current(1);
  // Not the shortest way: the route through 3 has only 6 steps but two edges, and the value found
  // first over one edge stays. Node 4 below is 3 + 1 steps away.
  EXPECT_EQ(h.distmap.at(2), 20.0);
  EXPECT_EQ(h.distmap.at(3), 3.0);
  EXPECT_EQ(h.distmap.at(4), 4.0);
}

TEST_F(SearchWalk, AnEdgeWithAnUnreachedEndIsNotConnected) {
  edge_model two;
  build(two, {{run({1, 11, 2}, {0, 0, 0}, {2, 0, 0}), run({5, 15, 6}, {0, 9, 0}, {2, 9, 0})}, {}});
  auto r = two.lock_read();
  traverse_helper h(r, point_of(r, 1));
  h.set_current(1);
  traverse_helper::cond_conn c(h);
  // No path leads from 1 to 5 or 6. The tests here ask test_edge before distance, which needs an
  // edge that was reached.
  EXPECT_FALSE(c.test_edge(r._edges.at(r._nodes.at(15).edge)));
  EXPECT_TRUE(c.test_edge(r._edges.at(r._nodes.at(11).edge)));
}

TEST_F(SearchWalk, TheBestCandidateAndTheTrace) {
  auto r = m.lock_read();
  std::string trace;
  node_id best;
  const std::string err = stderr_of([&] {
    // The helper lives inside the captured call because it writes its trace when it is destroyed;
    // best and trace are copied out before that.
    traverse_helper h(r, point_of(r, 1));
    h.update_prio(5, 3, 1.0);
    h.update_prio(6, 3, 1.0);  // a tie: the first stays
    EXPECT_EQ(h.best, node_id{5});
    h.update_prio(7, 3, 0.5);
    EXPECT_EQ(h.best, node_id{7});
    h.update_prio(8, 1, 9.0);  // a better rank wins at any distance
    best = h.best;
    trace = h.trace();
    EXPECT_EQ(h.best_prio, 1u);
  });
  EXPECT_EQ(best, node_id{8});
  // Candidates that lose, like 6, are traced too, in the order they were offered.
  const std::string want = "3 1.000000 @5\n3 1.000000 @6\n3 0.500000 @7\n1 9.000000 @8\n";
  EXPECT_EQ(trace, want);
  EXPECT_EQ(err, want);  // written once, when the helper ends
}

TEST(SearchRankers, TheDeferErrFamily) {
  edge_model m;
  build(m, {{run({1, 2, 3}, {0, 0, 0}, {2, 0, 0})}, {{2, "error="}}});
  auto r = m.lock_read();
  const tulk::pred_defer_err rank(r, 0, 3);
  struct row {
    std::uint32_t node;
    const char* key;
    const char* value;
    std::uint32_t want;
  };
  // Rank 0 is an open error, 3 is deferred work and 1024 is no candidate. Keys and values are
  // case-sensitive, and a state on node 2 counts for nothing because that node carries an error.
  const row rows[] = {
      {1, "error", "", 0},          {1, "error", "deferred", 3}, {1, "error", "fixed", 1024},
      {1, "state", "end", 1024},    {1, "state", "Bad end", 3},  {2, "state", "Bad end", 1024},
      {1, "root", "", 1024},        {1, "Error", "", 1024},      {1, "error", "Deferred", 1024},
  };
  for (const row& x : rows)
    EXPECT_EQ(rank({x.node, x.key}, x.value), x.want) << x.node << " " << x.key << "=" << x.value;
  EXPECT_EQ(tulk::pred_defer_err(r, 7, 10)({1, "error"}, ""), 7u);
  EXPECT_EQ(tulk::pred_defer_err(r, 7, 10)({1, "state"}, "x"), 10u);
}

TEST(SearchFrontier, WhereExaminedAndUnexaminedMeet) {
  struct row {
    const char* seen;
    std::vector<std::size_t> want;
  };
  // Each unexamined run gives its examined neighbour on either side, or the edge's end where there
  // is none: xxx... gives 2 and 5. A run of one node reports only once, so x.x.x. gives 0, 2 and
  // 4.
  const row rows[] = {
      {"xxx...", {2, 5}},
      {"......", {0, 5}},
      {"xxxxxx", {}},
      {"...xxx", {0, 3}},
      {"x.x.x.", {0, 2, 4}},
      {"..x..", {0, 2, 2, 4}},
      {"..", {0, 1}},
  };
  for (const row& x : rows) {
    edge_model::edge e;
    for (const char c : std::string_view(x.seen)) e.points.push_back(pt(0, 0, 0, c == 'x' ? examined : 0));
    // A list and not a set, since order and repeats count: in ..x.. node 2 borders both runs and
    // comes twice.
    std::vector<std::size_t> got;
    tulk::search_PRIV::for_each_frontier(e, [&](std::size_t k) { got.push_back(k); });
    EXPECT_EQ(got, x.want) << x.seen;
  }
}

}  // namespace
