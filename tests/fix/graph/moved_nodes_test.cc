// Interior nodes of committed edges that a staged copy, split, cut or merge
// moves as a block: the staged lookups and the commit place every node
// where its edge holds it, a node's own entry wins, and an updater that
// ends without apply leaves the committed positions alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph-testing.hh"
#include "load-testing.hh"

namespace {

using namespace graph_testing;

// Committed: edge 1 through 1-3-4-6-2, edge 2 through 5-7-8-2, both ends
// of edge 1 rooted, so vertex 2 joins two edges without being merged.
void load_two_edges(edge_model& m) {
  const std::vector<tulk::model_state::edge> edges = {chain({1, 3, 4, 6, 2}), chain({5, 7, 8, 2})};
  ASSERT_EQ(load(m, {7, edges, {}, {{1, "root=a"}, {2, "root=b"}}}), 7u);
  auto r = m.lock_read();
  ASSERT_EQ(r._edges.size(), 2u);
  ASSERT_EQ(r._nodes.at(7), position::on_edge(2, 1));
}

class MovedNodes : public ::testing::Test {
 protected:
  void SetUp() override { load_two_edges(m); }

  edge_model m;
};

// Every edge and vertex the staging shows, committed or staged, holds its
// nodes where the staged lookup places them.
void expect_staged_places(const PRIV& p) {
  const auto check_edge = [&](std::uint32_t id, const edge_model::edge& e) {
    for (std::size_t i = 1; i + 1 < e.nodes.size(); ++i)
      EXPECT_EQ(p.get_position(e.nodes[i]), position::on_edge(id, static_cast<std::uint32_t>(i)))
          << "node " << e.nodes[i] << " of edge " << id;
  };
  for (const auto& [id, entry] : p._edges_d)
    if (entry.state == VAL_STATE::add) check_edge(id, entry.value);
  for (const auto& [id, e] : p._edges)
    if (!p._edges_d.contains(id)) check_edge(id, e);
  for (const auto& [n, entry] : p._vertices_d)
    if (entry.state != VAL_STATE::del) {
      EXPECT_EQ(p.get_position(n), position::of_vertex(n)) << "vertex " << n;
    }
  for (const auto& [n, v] : p._vertices)
    if (!p._vertices_d.contains(n)) {
      EXPECT_EQ(p.get_position(n), position::of_vertex(n)) << "vertex " << n;
    }
}

TEST_F(MovedNodes, StagedAndCommittedPlacesAgree) {
  struct row {
    const char* name;
    std::function<bool(PRIV&)> stage;
    std::size_t nodes_after;  // committed nodes after the commit
  };
  // The staged edge that holds node n.
  const auto edge_of = [](const PRIV& p, node_id n) { return p.get_position(n).edge; };
  const std::vector<row> rows = {
      {"copy", [](PRIV& p) { return p.chg_edge(1) != nullptr; }, 8},
      {"split", [](PRIV& p) { return p.gen_vert_split(1, 2) == 4; }, 8},
      {"cut out the middle", [](PRIV& p) { return p.rm_subedge(1, 1, 2); }, 8},
      {"cut off the left end", [](PRIV& p) { return p.rm_subedge(1, 0, 1); }, 8},
      {"cut the interior away", [](PRIV& p) { return p.rm_subedge(1, 1, 3); }, 7},
      {"copy, then split the copy",
       [&](PRIV& p) { return p.chg_edge(1) && p.gen_vert_split(edge_of(p, 3), 3) == 6; }, 8},
      {"copy, then cut the copy", [&](PRIV& p) { return p.chg_edge(1) && p.rm_subedge(edge_of(p, 3), 2, 4); }, 7},
      {"split, then cut a half",
       [&](PRIV& p) { return p.gen_vert_split(1, 2) == 4 && p.rm_subedge(edge_of(p, 3), 0, 1); }, 8},
      // Vertex 2 unrooted: edges 1 and 2 merge through it, edge 2 entered
      // from its right end.
      {"merge through a vertex", [](PRIV& p) { return p.del_prop({2, "root"}) && p.try_merge(); }, 8},
      {"split, then merge back", [](PRIV& p) { return p.gen_vert_split(1, 2) == 4 && p.try_merge(); }, 8},
      {"copy and split of both, then merge",
       [](PRIV& p) {
         return p.chg_edge(1) && p.gen_vert_split(2, 1) == 7 && p.del_prop({2, "root"}) && p.try_merge();
       },
       8},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    edge_model fresh;
    load_two_edges(fresh);
    {
      edge_model::updater up(fresh);
      PRIV& p = PRIV::of(fresh);
      ASSERT_TRUE(r.stage(p));
      expect_staged_places(p);
      ASSERT_TRUE(up.apply());
      EXPECT_EQ(up._nodes.size(), r.nodes_after);
    }
    expect_consistent(fresh);
  }
}

TEST_F(MovedNodes, AnAddOfAMovedNodeFailsOnItsChangedEntry) {
  edge_model::updater up(m);
  PRIV& p = PRIV::of(m);
  ASSERT_NE(p.chg_edge(1), nullptr);
  const position moved = p.get_position(4);
  ASSERT_NE(moved, position::on_edge(1, 2));
  EXPECT_FALSE(p.add_node(4, position::of_vertex(4)));
  ASSERT_TRUE(p._nodes_d.contains(4));
  EXPECT_EQ(p._nodes_d.at(4).state, VAL_STATE::chg);
  EXPECT_EQ(p._nodes_d.at(4).value, moved);
  // Changed, then deleted: the rows of an entry staged as changed.
  EXPECT_TRUE(p.chg_node(3, moved));
  EXPECT_TRUE(p.del_node(6));
  EXPECT_TRUE(p.get_position(6).null());
}

TEST_F(MovedNodes, AnUpdaterWithoutApplyLeavesThePositions) {
  const std::string before = load_testing::dump_of(m);
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    ASSERT_TRUE(p.gen_vert_split(1, 2) == 4 && p.chg_edge(2) != nullptr);
    EXPECT_NE(p.get_position(3), position::on_edge(1, 1));
  }
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    EXPECT_TRUE(p._moved_d.empty());
    EXPECT_EQ(p.get_position(3), position::on_edge(1, 1));
    EXPECT_EQ(p.get_position(8), position::on_edge(2, 2));
  }
  EXPECT_EQ(load_testing::dump_of(m), before);
}

}  // namespace
