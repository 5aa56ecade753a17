// The commit step: merging vertices that no longer branch, refusing a
// staging that does not fit without committing any of it, and the
// component bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "graph-testing.hh"
#include "testutil/debug-lines.hh"

namespace {

using namespace graph_testing;
using tulk::model_state;

// The bytes of the committed model, to show nothing changed.
std::string snapshot(edge_model& m) { return bytes_of(m.lock_read().dump_state(1)); }

// Node 3 joins three edges. Without the branch 3-6-7 only two are left there, so apply turns 1-2-3
// and 3-4-5 into a single edge and node 3 stops being a vertex.
TEST(GraphMerge, YWithOneBranchDeletedBecomesOneEdgeWithAFreshId) {
  edge_model m;
  ASSERT_EQ(load(m, {1, {chain({1, 2, 3}), chain({3, 4, 5}), chain({3, 6, 7})}, {}, {}}), 1u);
  const std::uint32_t branch = edge_at(m.lock_read(), 6);
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    // The highest id is read before anything is staged, to show below that the merged edge gets a
    // new id and does not take over one of the old ones.
    const std::uint32_t max = p._edge_id_max;
    // Positions 0 to 2 span the whole branch 3, 6, 7. Its far end is a vertex of its own and is
    // deleted separately on the next line.
    ASSERT_TRUE(p.rm_subedge(branch, 0, 2));
    ASSERT_TRUE(p.del_node(7) && p.del_vert(7));
    ASSERT_TRUE(up.apply());
    ASSERT_EQ(up._edges.size(), 1u);
    const auto& [id, e] = *up._edges.begin();
    EXPECT_GT(id, max);
    EXPECT_EQ(ids_from(e, 1), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(up._vertices.contains(3));
    EXPECT_EQ(up._nodes.at(3).edge, id);
    // All three old edges count as removed: the deleted branch and the two that went into the
    // merged edge.
    EXPECT_EQ(up._removed_edges.size(), 3u);
  }
  expect_consistent(m);
}

// A loader's merge changes only the staged maps, while the committed maps keep the old Y until an
// updater applies the staging.
TEST(GraphMerge, ALoaderMergesOnTheStagedStateOnly) {
  edge_model m;
  ASSERT_EQ(load(m, {1, {chain({1, 2, 3}), chain({3, 4, 5}), chain({3, 6, 7})}, {}, {}}), 1u);
  const std::string before = bytes_of(m.lock_read().dump_state(1));
  {
    edge_model::loader ld(m);
    PRIV& p = PRIV::of(m);
    ASSERT_TRUE(p.rm_subedge(edge_at(ld, 6), 0, 2));
    ASSERT_TRUE(ld.merge());
    EXPECT_EQ(p._vertices_d.at(3).state, VAL_STATE::del);
    // get_position answers from the staged state, where nodes 3 and 4 already lie on the same
    // edge.
    EXPECT_EQ(p.get_position(3).edge, p.get_position(4).edge);
    EXPECT_EQ(ld._edges.size(), 3u);  // readers still see the Y
  }
  EXPECT_EQ(bytes_of(m.lock_read().dump_state(1)), before);
  {
    edge_model::updater up(m);
    // Nothing new is staged here. The loader's staging outlived the loader, and this apply commits
    // it.
    ASSERT_TRUE(up.apply());
    EXPECT_EQ(up._edges.size(), 1u);
  }
  expect_consistent(m);
}

// Vertices 2, 3 and 5 each join exactly two edges, so all of them merge away during the load and
// only the ends 1 and 6 remain as vertices.
TEST(GraphMerge, AChainOfTwoEdgeVerticesBecomesOneEdge) {
  edge_model m;
  ASSERT_EQ(load(m, {1, {chain({1, 2}), chain({2, 3}), chain({3, 4, 5}), chain({5, 6})}, {}, {}}), 1u);
  {
    auto r = m.lock_read();
    ASSERT_EQ(r._edges.size(), 1u);
    EXPECT_EQ(ids_from(r._edges.begin()->second, 1), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(r._vertices.size(), 2u);
  }
  expect_consistent(m);
}

// Every edge here has two nodes and no interior, so each merge joins edges made only of end
// vertices. A chain closes up into one edge, while a ring has to stop at two.
TEST(GraphMerge, LongChainsAndRingsOfTwoNodeEdges) {
  for (std::uint32_t n : {3u, 8u, 13u}) {
    for (bool ring : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << (ring ? " ring" : " chain"));
      std::vector<model_state::edge> edges;
      for (std::uint32_t i = 1; i < n; ++i) edges.push_back(chain({i, i + 1}));
      if (ring) edges.push_back(chain({n, 1}));
      edge_model m;
      ASSERT_EQ(load(m, {1, edges, {}, {}}), 1u);
      expect_consistent(m);
      auto r = m.lock_read();
      EXPECT_EQ(r._nodes.size(), n);
      EXPECT_EQ(r._edges.size(), ring ? 2u : 1u);
      // Node ids and points are parallel arrays. A merge that joined or turned round one without
      // the other would leave a node with another node's point.
      for (const auto& [id, e] : r._edges)
        for (std::size_t i = 0; i < e.nodes.size(); ++i) EXPECT_EQ(e.points[i], pt(e.nodes[i])) << e.nodes[i];
      if (!ring) {
        EXPECT_EQ(ids_from(r._edges.begin()->second, 1).size(), n);
      }
    }
  }
}

// Each merge removes one vertex and one edge, so four of each become two of each. One merge more
// would leave an edge with the same vertex at both ends.
TEST(GraphMerge, ARingEndsAsTwoEdgesBetweenTwoOfItsVertices) {
  edge_model m;
  ASSERT_EQ(load(m, {1, {chain({1, 2}), chain({2, 3}), chain({3, 4}), chain({4, 1})}, {}, {}}), 1u);
  expect_consistent(m);
  auto r = m.lock_read();
  ASSERT_EQ(r._edges.size(), 2u);
  ASSERT_EQ(r._vertices.size(), 2u);
  const auto& [a, va] = *r._vertices.begin();
  // Which two vertices remain and which way the edges run is left open, so vertex a may be either
  // end of each edge.
  for (const auto& [id, e] : r._edges) EXPECT_TRUE(e.left == a || e.right == a);
  EXPECT_EQ(r._nodes.size(), 4u);
}

// Vertex 2 joins only two edges, but as a root it has to stay a vertex. Once its root property is
// deleted, the same apply reports the removed root and merges the edges.
TEST(GraphMerge, ARootBlocksMergingUntilItIsDeleted) {
  edge_model m;
  ASSERT_EQ(load(m, {1, {chain({1, 2}), chain({2, 3})}, {}, {{2, "root=n"}}}), 1u);
  EXPECT_EQ(m.lock_read()._edges.size(), 2u);
  {
    edge_model::updater up(m);
    ASSERT_TRUE(PRIV::of(m).del_prop({2, "root"}));
    ASSERT_TRUE(up.apply());
    EXPECT_EQ(up._removed_roots, std::vector<node_id>{2});
    EXPECT_EQ(up._edges.size(), 1u);
  }
  expect_consistent(m);
}

// A staging that breaks the committed model is refused whole.
TEST(GraphApply, AStagingThatDoesNotFitCommitsNothing) {
  // One faulty change and the way to stage it. Where no debug line is given, only the refusal and
  // the unchanged model are checked.
  struct refusal {
    const char* name;
    void (*stage)(PRIV&);
    const char* line;  // the debug line naming the fault, if any
  };
  // Several faults are written straight into the staged maps, so that it is apply itself that has
  // to find them.
  const std::vector<refusal> cases = {
      {"add of a committed node", [](PRIV& p) { p._nodes_d[2] = {VAL_STATE::add, position::of_vertex(2)}; },
       "apply err 0"},
      {"change of an unknown node", [](PRIV& p) { p.chg_node(99, position::of_vertex(99)); }, "apply err 2"},
      {"delete of an unknown node", [](PRIV& p) { p.del_node(99); }, "apply err 1"},
      {"change of an unknown vertex", [](PRIV& p) { p.chg_vert(99); }, nullptr},
      {"change of an edge", [](PRIV& p) { p._edges_d[1] = {VAL_STATE::chg, {}}; }, nullptr},
      {"add of a committed prop", [](PRIV& p) { p._props_d[{1, "root"}] = {VAL_STATE::add, "x"}; }, nullptr},
      {"unknown state", [](PRIV& p) { p._props_d[{1, "a"}] = {static_cast<VAL_STATE>(7), ""}; }, nullptr},
      {"shown-set removal of nothing", [](PRIV& p) { p._filter_stat = 2, p._filter_edges_d[1] = VAL_STATE::del; },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edge_model m;
    ASSERT_EQ(load(m, {1, {chain({1, 2, 3}), chain({5})}, {"a log"}, {{1, "root=r"}}}), 1u);
    const std::string before = snapshot(m);
    // The root is bookkeeping worked out from the properties, so it is compared on its own beside
    // the dumped state.
    const auto root_before = m.lock_read()._vertices.at(3).root;
    std::vector<std::string> lines;
    {
      edge_model::updater up(m);
      PRIV& p = PRIV::of(m);
      // Some valid changes beside the fault.
      ASSERT_TRUE(p.gen_vert({0, 0}, 7, pt(7)));
      ASSERT_TRUE(p.stage_prop_add({5, "note"}, "n"));
      ASSERT_TRUE(p.del_prop({1, "root"}));
      p._logs_d.push_back("another");
      c.stage(p);
      lines = tulk_test::capture_debug([&] { EXPECT_FALSE(up.apply()); });
      EXPECT_TRUE(up._removed_roots.empty());
      EXPECT_TRUE(up._removed_edges.empty());
    }
    if (c.line) {
      // The line only has to be among those printed, so other debug output does not matter.
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
    }
    EXPECT_EQ(snapshot(m), before);
    EXPECT_EQ(m.lock_read()._vertices.at(3).root, root_before);
    EXPECT_TRUE(m.lock_read()._filtered_edges.empty());
  }
}

// Staging skips the committed look-ups for ids above every id committed
// before; an id at or below that stays checked, even once it is gone.
TEST(GraphApply, TheNewestIdsAreCheckedAgainstWhatWasEverCommitted) {
  struct step_case {
    const char* name;
    bool (*stage)(PRIV&);
    bool applies;
  };
  // The cases share one model and run in this order: the first commits node 9 and the last deletes
  // node 8, which the block after the loop then adds again.
  const std::vector<step_case> cases = {
      {"a vertex above every committed id", [](PRIV& p) { return p.gen_vert({0, 0}, 9, pt(9)) != 0; }, true},
      {"an add of the newest committed node",
       [](PRIV& p) { return p._nodes_d.try_emplace(8, VAL_STATE::add, position::of_vertex(8)).second; }, false},
      {"an add of the newest committed prop", [](PRIV& p) { return !p.stage_prop_add({8, "note"}, "again"); }, false},
      {"the newest node again once deleted",
       [](PRIV& p) { return p.del_node(8) && p.del_vert(8) && p.del_prop({8, "note"}); }, true},
  };
  edge_model m;
  ASSERT_EQ(load(m, {1, {chain({1, 2, 3}), chain({8})}, {}, {{8, "note=n"}}}), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = snapshot(m);
    // Each case gets its own updater, and a refused staging is gone when that updater ends, so it
    // cannot spoil the next case.
    edge_model::updater up(m);
    ASSERT_TRUE(c.stage(PRIV::of(m)));
    EXPECT_EQ(up.apply(), c.applies);
    if (!c.applies) {
      // The updater is still alive here, so the state is dumped through it and not through a new
      // reader.
      EXPECT_EQ(bytes_of(up.dump_state(1)), before);
    }
  }
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    // Id 8 is below the highest id ever committed, so it is still looked up; as it has been
    // deleted, the look-up finds nothing and the add is accepted.
    ASSERT_TRUE(p.gen_vert({0, 0}, 8, pt(8)));
    ASSERT_TRUE(p.stage_prop_add({8, "note"}, "back"));
    ASSERT_TRUE(up.apply());
    EXPECT_EQ(up._props.find({8, "note"})->second, "back");
  }
  expect_consistent(m);
}

TEST(GraphApply, AnUpdaterEndedWithoutApplyLeavesTheModelAsItWas) {
  edge_model m;
  ASSERT_EQ(load(m, {1, {chain({1, 2, 3})}, {}, {}}), 1u);
  const std::string before = snapshot(m);
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    ASSERT_TRUE(p.gen_vert({2, 0}, 0, {}));
    ASSERT_TRUE(p.stage_prop_add({2, "root"}, "x"));
  }
  EXPECT_EQ(snapshot(m), before);
  const PRIV& p = PRIV::of(m);
  // Ending an updater without apply empties the staged maps, unlike ending a loader, so none of
  // this can slip into a later apply.
  EXPECT_TRUE(p._nodes_d.empty() && p._vertices_d.empty() && p._edges_d.empty() && p._props_d.empty());
}

// The bookkeeping of a few structures; each vertex by node id.
class GraphBookkeeping : public ::testing::Test {
 protected:
  void build(std::vector<model_state::edge> edges, std::vector<std::pair<std::uint32_t, std::string>> props) {
    ASSERT_EQ(load(m, {1, std::move(edges), {}, std::move(props)}), 1u);
  }
  const edge_model::vertex& v(node_id n) { return r()._vertices.at(n); }
  // An edge is found by one of its interior nodes, or by both ends when it has only two nodes and
  // so no interior.
  const edge_model::edge& e(node_id a, node_id b = 0) { return r()._edges.at(edge_at(r(), a, b)); }
  // The reader is made on first use and then kept, so the references returned by v() and e() stay
  // valid. A test that wants to change the model has to reset it first.
  edge_model::reader& r() {
    if (!_r) _r.emplace(m);
    return *_r;
  }

  edge_model m;
  // Declared after the model, so it is destroyed before the model it reads.
  std::optional<edge_model::reader> _r;
};

// The tree has the ends 1, 4 and 5 around the branching vertex 3. Its root is finished only when
// every vertex with a single edge has state=end, and that includes the root if it is such an end
// itself.
TEST_F(GraphBookkeeping, ATreeTakesItsRootAndIsFinishedWhenEveryEndIs) {
  struct finished_case {
    std::vector<std::pair<std::uint32_t, std::string>> props;
    bool finished;
  };
  const std::vector<finished_case> cases = {
      {{{1, "root=n"}, {1, "state=end"}, {4, "state=end"}, {5, "state=end"}}, true},
      {{{1, "root=n"}, {4, "state=end"}, {5, "state=end"}}, false},  // the root is an end too
      {{{1, "root=n"}, {1, "state=end"}, {4, "state=end"}}, false},
      {{{3, "root=n"}, {1, "state=end"}, {4, "state=end"}, {5, "state=end"}}, true},  // three edges at the root
  };
  for (const auto& c : cases) {
    edge_model tree;
    ASSERT_EQ(load(tree, {1, {chain({1, 2, 3}), chain({3, 4}), chain({3, 6, 5})}, {}, c.props}), 1u);
    auto rd = tree.lock_read();
    // Relies on each case listing its root property first.
    const node_id root = c.props[0].first;
    EXPECT_EQ(rd._vertices.at(root).finished, c.finished) << root;
    for (const auto& [id, vx] : rd._vertices) {
      EXPECT_EQ(vx.root, root);
      EXPECT_FALSE(vx.in_loop);
      EXPECT_FALSE(vx.raised);
    }
    for (const auto& [id, ex] : rd._edges) EXPECT_EQ(ex.root, root);
    // Parents point towards the root. From root 1, vertex 3 is reached over the edge through node
    // 2, and vertex 5 is then reached from vertex 3.
    if (root == 1) {
      EXPECT_EQ(rd._vertices.at(3).parent_vert, 1u);
      EXPECT_EQ(rd._vertices.at(3).parent_edge, edge_at(rd, 2));
      EXPECT_EQ(rd._vertices.at(5).parent_vert, 3u);
    }
    EXPECT_FALSE(rd._raised);
  }
}

// The two ways from 2 to 3, through 5 and through 6, form the loop, while the edges 1-2 and 3-7
// hang off it and stay unmarked.
TEST_F(GraphBookkeeping, ALoopMarksItsEdgesAndVerticesOnly) {
  build({chain({1, 2}), chain({2, 5, 3}), chain({2, 6, 3}), chain({3, 7})},
        {{1, "root=n"}, {1, "state=end"}, {7, "state=end"}});
  EXPECT_TRUE(e(5).in_loop);
  EXPECT_TRUE(e(6).in_loop);
  EXPECT_TRUE(v(2).in_loop);
  EXPECT_TRUE(v(3).in_loop);
  EXPECT_FALSE(v(1).in_loop);
  EXPECT_FALSE(v(7).in_loop);
  EXPECT_FALSE(e(1, 2).in_loop);
  EXPECT_FALSE(e(3, 7).in_loop);
  // Both ends have state=end, yet the loop alone keeps the root from being finished.
  EXPECT_FALSE(v(1).finished);
  // The root is still passed on through the loop to the vertices behind it.
  EXPECT_EQ(v(7).root, 1u);
}

// The path between the roots 1 and 3 is marked like a loop, which keeps both unfinished although
// each has state=end. The raise on node 2 reaches both roots but not the separate structure 4-5.
TEST_F(GraphBookkeeping, TwoRootsInOneStructureAreJoinedAndARaiseRaisesBoth) {
  build({chain({1, 2, 3}), chain({4, 5})},
        {{1, "root=a"}, {1, "state=end"}, {3, "root=b"}, {3, "state=end"}, {2, "raise="}, {4, "root=c"}});
  EXPECT_TRUE(e(2).in_loop);
  EXPECT_TRUE(v(1).in_loop);
  EXPECT_TRUE(v(3).in_loop);
  EXPECT_FALSE(v(1).finished);
  EXPECT_FALSE(v(3).finished);
  EXPECT_TRUE(v(1).raised && v(3).raised && e(2).raised);
  EXPECT_FALSE(v(4).raised || v(5).raised || e(4, 5).raised);
  EXPECT_TRUE(r()._raised);
}

TEST_F(GraphBookkeeping, AnUnrootedRaiseMakesTheEdgesLeftVertexItsRoot) {
  build({chain({10, 11, 12}), chain({12, 13}), chain({12, 14}), chain({20, 21})}, {{11, "raise=x"}});
  // Node 11 lies inside the edge between 10 and 12. Which of them is the left end is read from the
  // model, not assumed.
  const node_id root = e(11).left;
  EXPECT_EQ(v(root).root, root);
  for (node_id n : {10, 12, 13, 14}) {
    EXPECT_EQ(v(n).root, root) << n;
    EXPECT_TRUE(v(n).raised) << n;
  }
  EXPECT_TRUE(e(12, 13).raised);
  // The second structure has neither a root nor a raise, so its root stays 0, meaning none.
  EXPECT_EQ(v(20).root, 0u);
  EXPECT_FALSE(v(20).raised);
  EXPECT_TRUE(r()._raised);
}

TEST_F(GraphBookkeeping, RootAndRaiseOnMissingNodesAreSkipped) {
  build({chain({1, 2, 3})}, {{1, "root=a"}});
  // Ends the reader before the updater starts, so this thread does not still hold the read lock;
  // the next r() then makes a new reader that sees the applied state.
  _r.reset();
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    ASSERT_TRUE(p.stage_prop_add({99, "root"}, "ghost"));
    ASSERT_TRUE(p.stage_prop_add({98, "raise"}, ""));
    // Node 2 exists but lies inside an edge and is no vertex, so it cannot become a root. The
    // property is still accepted and vertex 3 keeps root 1.
    ASSERT_TRUE(p.stage_prop_add({2, "root"}, "interior"));
    ASSERT_TRUE(up.apply());
  }
  EXPECT_EQ(v(3).root, 1u);
  // The raise sits on a node that does not exist, so it does not set the model's overall flag
  // either.
  EXPECT_FALSE(r()._raised);
}

}  // namespace
