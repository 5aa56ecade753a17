// The staging primitives: the overlay state table, edge ids, edge copies,
// stretch removal and the rewiring rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include "graph-testing.hh"
#include "testutil/debug-lines.hh"

namespace {

using namespace graph_testing;
using tulk::prop_id;

// Committed: edge 1 through 1-3-4-2, isolated vertex 5 with name=x.
class GraphPrimitives : public ::testing::Test {
 protected:
  // The test bodies count on the ids set here. The four-node chain becomes edge 1, and its nodes
  // 1, 3, 4, 2 sit at point indexes 0 to 3. The one-node chain takes no edge id, so the next fresh
  // edge id is 2. The load has to hand back the 7 given as the first value of its state.
  void SetUp() override {
    tulk::model_state st;
    st.edges = {chain({1, 3, 4, 2}), chain({5})};
    st.props = {{5, "name=x"}};
    ASSERT_EQ(load(m, {7, st.edges, {}, st.props}), 7u);
  }

  edge_model m;
};

// One row of the state table. before prepares the overlay, op is the operation under test, and
// entry reads back what op left for the same key. An expected value of nullopt means that the
// overlay holds no entry at all, which differs from an entry in state del.
struct overlay_case {
  const char* name;
  std::function<void(PRIV&)> before;  // stages the entry the operation meets
  std::function<bool(PRIV&)> op;
  bool result;
  std::function<std::optional<VAL_STATE>(const PRIV&)> entry;  // the entry afterwards
  std::optional<VAL_STATE> expected;
};

// Builds a reader for one key of one overlay map, chosen by pointer to member so that nodes,
// vertices, props and edges share the code. The key is captured by value because the reader runs
// long after this call has returned.
template <class Overlay, class Key>
std::function<std::optional<VAL_STATE>(const PRIV&)> entry_of(Overlay PRIV::*overlay, Key key) {
  return [overlay, key](const PRIV& p) -> std::optional<VAL_STATE> {
    auto it = (p.*overlay).find(key);
    if (it == (p.*overlay).end()) return std::nullopt;
    return it->second.state;
  };
}

// The rules that the rows pin down: del over add erases the entry, add over del becomes chg, chg
// over add stays add, and del over chg becomes del. A refused operation can still leave an entry
// behind: adding the committed node 1 returns false, yet an entry in state add remains. A false
// result therefore does not mean that the overlay is untouched.
TEST_F(GraphPrimitives, OverlayStateTable) {
  const auto none = [](PRIV&) {};
  const auto A = VAL_STATE::add, D = VAL_STATE::del, C = VAL_STATE::chg;
  const auto vpos = [](node_id n) { return position::of_vertex(n); };
  const auto node = [](node_id n) { return entry_of(&PRIV::_nodes_d, n); };
  const auto vert = [](node_id n) { return entry_of(&PRIV::_vertices_d, n); };
  const auto prop = [](node_id n, const char* k) { return entry_of(&PRIV::_props_d, prop_id{n, k}); };
  const auto edg = [](std::uint32_t e) { return entry_of(&PRIV::_edges_d, e); };
  // Edge ids handed out stay taken across updaters, so row order matters for the edge rows. The
  // row that deletes an added edge expects id 2, which holds because no row before it adds an
  // edge. A new row that stages edges belongs after it.
  const std::vector<overlay_case> cases = {
      {"add_node new", none, [&](PRIV& p) { return p.add_node(9, vpos(9)); }, true, node(9), A},
      {"add_node committed", none, [&](PRIV& p) { return p.add_node(1, vpos(1)); }, false, node(1), A},
      {"add_node added", [&](PRIV& p) { p.add_node(9, vpos(9)); }, [&](PRIV& p) { return p.add_node(9, vpos(9)); },
       false, node(9), A},
      {"add_node deleted", [&](PRIV& p) { p.del_node(3); }, [&](PRIV& p) { return p.add_node(3, vpos(3)); }, true,
       node(3), C},
      {"add_node changed", [&](PRIV& p) { p.chg_node(3, vpos(3)); }, [&](PRIV& p) { return p.add_node(3, vpos(3)); },
       false, node(3), C},
      {"chg_node committed", none, [&](PRIV& p) { return p.chg_node(3, vpos(3)); }, true, node(3), C},
      {"chg_node unknown", none, [&](PRIV& p) { return p.chg_node(9, vpos(9)); }, false, node(9), C},
      {"chg_node added", [&](PRIV& p) { p.add_node(9, vpos(9)); }, [&](PRIV& p) { return p.chg_node(9, {1, 128}); },
       true, node(9), A},
      {"chg_node deleted", [&](PRIV& p) { p.del_node(3); }, [&](PRIV& p) { return p.chg_node(3, vpos(3)); }, false,
       node(3), D},
      {"del_node committed", none, [&](PRIV& p) { return p.del_node(3); }, true, node(3), D},
      {"del_node unknown", none, [&](PRIV& p) { return p.del_node(9); }, false, node(9), D},
      {"del_node added", [&](PRIV& p) { p.add_node(9, vpos(9)); }, [&](PRIV& p) { return p.del_node(9); }, true,
       node(9), std::nullopt},
      {"del_node deleted", [&](PRIV& p) { p.del_node(3); }, [&](PRIV& p) { return p.del_node(3); }, false, node(3),
       D},
      {"del_node changed", [&](PRIV& p) { p.chg_node(3, vpos(3)); }, [&](PRIV& p) { return p.del_node(3); }, true,
       node(3), D},
      {"add_vert new", none, [&](PRIV& p) { return p.add_vert(9, {}); }, true, vert(9), A},
      {"add_vert committed", none, [&](PRIV& p) { return p.add_vert(5, {}); }, false, vert(5), A},
      {"add_vert deleted", [&](PRIV& p) { p.del_vert(5); }, [&](PRIV& p) { return p.add_vert(5, {}); }, true,
       vert(5), C},
      {"add_vert changed", [&](PRIV& p) { p.chg_vert(5); }, [&](PRIV& p) { return p.add_vert(5, {}); }, false,
       vert(5), C},
      {"del_vert committed", none, [&](PRIV& p) { return p.del_vert(5); }, true, vert(5), D},
      {"del_vert unknown", none, [&](PRIV& p) { return p.del_vert(9); }, false, vert(9), D},
      {"del_vert added", [&](PRIV& p) { p.add_vert(9, {}); }, [&](PRIV& p) { return p.del_vert(9); }, true, vert(9),
       std::nullopt},
      {"del_vert changed", [&](PRIV& p) { p.chg_vert(5); }, [&](PRIV& p) { return p.del_vert(5); }, true, vert(5), D},
      {"del_prop committed", none, [&](PRIV& p) { return p.del_prop({5, "name"}); }, true, prop(5, "name"), D},
      {"del_prop unknown", none, [&](PRIV& p) { return p.del_prop({5, "other"}); }, false, prop(5, "other"), D},
      {"del_prop added", [&](PRIV& p) { p.stage_prop_add({5, "k"}, "v"); },
       [&](PRIV& p) { return p.del_prop({5, "k"}); }, true, prop(5, "k"), std::nullopt},
      {"del_prop deleted", [&](PRIV& p) { p.del_prop({5, "name"}); }, [&](PRIV& p) { return p.del_prop({5, "name"}); },
       false, prop(5, "name"), D},
      {"del_prop changed", [&](PRIV& p) { p.stage_prop_chg({5, "name"}, "y"); },
       [&](PRIV& p) { return p.del_prop({5, "name"}); }, true, prop(5, "name"), D},
      {"del_edge committed", none, [&](PRIV& p) { return p.del_edge(1); }, true, edg(1), D},
      {"del_edge unknown", none, [&](PRIV& p) { return p.del_edge(8); }, false, edg(8), D},
      {"del_edge deleted", [&](PRIV& p) { p.del_edge(1); }, [&](PRIV& p) { return p.del_edge(1); }, false, edg(1), D},
      {"del_edge added", [&](PRIV& p) { p.add_edge({}); }, [&](PRIV& p) { return p.del_edge(2); }, true, edg(2),
       std::nullopt},
      {"chg_vert committed", none, [&](PRIV& p) { return p.chg_vert(5) != nullptr; }, true, vert(5), C},
      {"chg_vert unknown", none, [&](PRIV& p) { return p.chg_vert(9) != nullptr; }, false, vert(9), C},
      {"chg_vert deleted", [&](PRIV& p) { p.del_vert(5); }, [&](PRIV& p) { return p.chg_vert(5) != nullptr; }, false,
       vert(5), D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh updater per row keeps entries of one row, including those left by refused
    // operations, from reaching the next. It is never applied, so its end discards the staging.
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    c.before(p);
    // The operation has to run before the entry is read, since the entry is checked even when the
    // operation is refused.
    EXPECT_EQ(c.op(p), c.result);
    EXPECT_EQ(c.entry(p), c.expected);
  }
  // Ending the updaters dropped everything.
  expect_consistent(m);
}

TEST_F(GraphPrimitives, LookupsSeeTheOverlayFirst) {
  edge_model::updater up(m);
  PRIV& p = PRIV::of(m);
  // Adding and then deleting node 9 erases its entry, so the lookup falls through to the committed
  // nodes, where 9 does not exist either.
  ASSERT_TRUE(p.add_node(9, position::of_vertex(9)));
  ASSERT_TRUE(p.del_node(9));
  EXPECT_TRUE(p.get_position(9).null());
  // Node 3 is committed, so here the del entry must stay in the overlay to hide it. Node 4 has no
  // entry and is still found at its committed place, index 2 of edge 1.
  ASSERT_TRUE(p.del_node(3));
  EXPECT_TRUE(p.get_position(3).null());
  EXPECT_EQ(p.get_position(4), position::on_edge(1, 2));
  ASSERT_TRUE(p.del_vert(5));
  EXPECT_EQ(p.get_vert(5), nullptr);
  EXPECT_NE(p.get_vert(1), nullptr);
}

TEST_F(GraphPrimitives, EdgeIdsReuseTheLastFreeIdAndFreedIdsWaitForTheCommit) {
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    // The free list is planted by hand and used from the back: 9, then 4. Once it is empty, ids
    // come from raising _edge_id_max, which reused ids leave alone, so it ends at 2 although 9 was
    // handed out.
    p._free_edge_ids = {4, 9};
    EXPECT_EQ(p.add_edge({}), 9u);
    EXPECT_EQ(p.add_edge({}), 4u);
    EXPECT_EQ(p.add_edge({}), 2u);  // _edge_id_max was 1
    EXPECT_EQ(p._edge_id_max, 2u);
  }
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    EXPECT_EQ(p.add_edge({}), 3u);  // taken ids stay taken
    // A deleted id goes to _freed_edge_ids and not to _free_edge_ids, so it cannot be handed out
    // again while this staging still has entries that refer to it.
    ASSERT_TRUE(p.del_edge(3));
    EXPECT_EQ(p._freed_edge_ids, std::vector<std::uint32_t>{3});
    EXPECT_EQ(p.add_edge({}), 4u);  // not 3: freed in this staging
    p.del_edge(4);
  }
  // An applied staging frees the committed edge it removes.
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    ASSERT_TRUE(p.rm_subedge(1, 0, 3));
    // The answer 5 also shows that 3 and 4, freed by the dropped staging above, did not enter the
    // free list: otherwise one of them would come first.
    EXPECT_EQ(p.add_edge({}), 5u);
    p.del_edge(5);
    ASSERT_TRUE(up.apply());
    // Edge 5 was added and deleted within the staging, so it is not reported as removed. Only edge
    // 1 existed in the committed model.
    EXPECT_EQ(up._removed_edges, std::vector<std::uint32_t>{1});
    EXPECT_TRUE(p._freed_edge_ids.empty());
  }
  edge_model::updater up(m);
  PRIV& p = PRIV::of(m);
  // Copied before the call, because add_edge takes its id off the back of the list.
  const auto free = p._free_edge_ids;
  ASSERT_FALSE(free.empty());
  EXPECT_EQ(p.add_edge({}), free.back());
}

TEST_F(GraphPrimitives, ChgEdgeCopiesOnceUnderANewId) {
  edge_model::updater up(m);
  PRIV& p = PRIV::of(m);
  // Changing a committed edge stages a copy under the next id, 2, and marks edge 1 deleted. The
  // interior nodes 3 and 4 have to be pointed at the copy, and the end vertices must list 2
  // instead of 1.
  edge_model::edge* e = p.chg_edge(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ids(*e), (std::vector<std::uint32_t>{1, 3, 4, 2}));
  EXPECT_EQ(p._edges_d.at(1).state, VAL_STATE::del);
  EXPECT_EQ(p._edges_d.at(2).state, VAL_STATE::add);
  EXPECT_EQ(p.get_position(3), position::on_edge(2, 1));
  EXPECT_EQ(p.get_position(4), position::on_edge(2, 2));
  EXPECT_EQ(p.chg_edge(1), nullptr);  // the old id is gone
  EXPECT_EQ(p.chg_edge(2), e);        // the copy changes in place
  // Written through the pointer from the first call, this mark must reach the committed edge 2,
  // which shows that the pointer refers to the staged copy itself.
  e->points[1].misc |= tulk::misc_examined;
  ASSERT_TRUE(up.apply());
  EXPECT_EQ(up._edges.size(), 1u);
  EXPECT_TRUE(up._edges.at(2).points[1].examined());
  // The flag of an edge end tells which end of the edge meets the vertex: false at the first
  // point, here node 1, and true at the last, node 2.
  EXPECT_EQ(up._vertices.at(1).edges, (std::vector<edge_model::edge_end>{{2, false}}));
  EXPECT_EQ(up._vertices.at(2).edges, (std::vector<edge_model::edge_end>{{2, true}}));
}

TEST_F(GraphPrimitives, WholeEdgeRmSubedgeLeavesBothEndsWithoutIt) {
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    // The bounds are point indexes, so 0 to 3 spans the whole edge. Only the interior nodes 3 and
    // 4 go. The end vertices 1 and 2 stay without edges, which with vertex 5 leaves three vertices
    // and three nodes.
    ASSERT_TRUE(p.rm_subedge(1, 0, 3));
    EXPECT_EQ(p._nodes_d.at(3).state, VAL_STATE::del);
    EXPECT_EQ(p._nodes_d.at(4).state, VAL_STATE::del);
    EXPECT_TRUE(p.get_vert(1)->edges.empty());
    EXPECT_TRUE(p.get_vert(2)->edges.empty());
    ASSERT_TRUE(up.apply());
    EXPECT_TRUE(up._edges.empty());
    EXPECT_EQ(up._vertices.size(), 3u);
    EXPECT_EQ(up._nodes.size(), 3u);
  }
  expect_consistent(m);
}

TEST_F(GraphPrimitives, RmSubedgeKeepsThePiecesOutside) {
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    // Indexes 1 and 2 are nodes 3 and 4. Only the stretch between them is cut, leaving 1-3 and
    // 4-2, and so both nodes turn from interior points into end vertices.
    ASSERT_TRUE(p.rm_subedge(1, 1, 2));  // the segment 3-4
    ASSERT_TRUE(up.apply());
    ASSERT_EQ(up._edges.size(), 2u);
    EXPECT_TRUE(up._vertices.contains(3));
    EXPECT_TRUE(up._vertices.contains(4));
  }
  expect_consistent(m);
}

TEST_F(GraphPrimitives, GenVertSplitsAnEdgeAtAnInteriorNode) {
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    // Zero is the failure result: a link with a second node, given with 0 as the next argument,
    // and the unknown node 99 both yield it. Node 5 is a vertex already and is returned without a
    // split.
    EXPECT_EQ(p.gen_vert({3, 0}, 0, {}), 3u);
    EXPECT_EQ(p.gen_vert({3, 4}, 0, {}), 0u);
    EXPECT_EQ(p.gen_vert({99, 0}, 0, {}), 0u);
    EXPECT_EQ(p.gen_vert({5, 0}, 0, {}), 5u);
    EXPECT_EQ(p.get_vert(3)->edges.size(), 2u);
    EXPECT_EQ(p.get_position(3), position::of_vertex(3));
    // A vertex of two edges and no root: the commit merges it away again.
    ASSERT_TRUE(up.apply());
    ASSERT_EQ(up._edges.size(), 1u);
    // The split replaced edge 1 by two pieces, and the merge joins those under another id, so the
    // path is whole again but its old edge id is not restored.
    EXPECT_FALSE(up._edges.contains(1));
    EXPECT_FALSE(up._vertices.contains(3));
  }
  expect_consistent(m);
}

TEST_F(GraphPrimitives, GenEdgeAlongAPath) {
  edge_model::updater up(m);
  PRIV& p = PRIV::of(m);
  const std::vector<node_attr> two = {pt(50), pt(51)};
  // The last argument is the id that point 0 would have, and interior points count on from it by
  // index. With base 100 the four-point path below gets 101 and 102, while its ends keep the ids 5
  // and 2.
  ASSERT_TRUE(p.gen_edge(5, 1, two, 100));
  ASSERT_EQ(p._edges_d.size(), 1u);
  EXPECT_TRUE(p._nodes_d.empty());  // two points: no interior nodes
  // Success here does not mean that an edge was made: the loop is accepted and dropped. It uses up
  // no edge id either, so the next edge gets 3.
  EXPECT_TRUE(p.gen_edge(5, 5, two, 100));  // x-x loop: skipped
  EXPECT_EQ(p._edges_d.size(), 1u);
  const std::vector<node_attr> four = {pt(50), pt(51), pt(52), pt(53, 0, 0, 0xffffffff)};
  ASSERT_TRUE(p.gen_edge(5, 2, four, 100));
  const auto& e = p._edges_d.at(3).value;
  EXPECT_EQ(ids(e), (std::vector<std::uint32_t>{5, 101, 102, 2}));
  // The end point comes from the existing vertex and not from the path, whose first point pt(50)
  // is ignored. Interior points are taken as given.
  EXPECT_EQ(e.points.front(), p.get_vert(5)->attr);
  EXPECT_EQ(e.points[1], pt(51));
  EXPECT_EQ(p.get_position(102), position::on_edge(3, 2));
  // Vertex 5 now joins two edges: the commit merges them through it.
  ASSERT_TRUE(up.apply());
  // The prop name=x on node 5 does not keep it a vertex. The node itself survives as an interior
  // point of the merged edge.
  EXPECT_FALSE(up._vertices.contains(5));
  EXPECT_EQ(up._nodes.at(5).edge, up._nodes.at(102).edge);
}

TEST_F(GraphPrimitives, RewiringNeedsExactlyOneMatch) {
  using V = edge_model::vertex;
  // A match needs both the id and the end flag. The matched entry is overwritten by the last one
  // and the new end is appended, so replacing 1 by 9 gives 8, 7, 9. A new id of 0 only removes.
  const std::vector<edge_model::edge_end> list = {{1, false}, {7, true}, {8, false}};
  struct rewire_case {
    const char* name;
    std::vector<edge_model::edge_end> edges;
    std::uint32_t neu;
    bool result;
    std::vector<edge_model::edge_end> after;  // order as the rule leaves it
  };
  const std::vector<rewire_case> cases = {
      {"replace", list, 9, true, {{8, false}, {7, true}, {9, false}}},
      {"remove", list, 0, true, {{8, false}, {7, true}}},
      {"other end", {{1, true}, {7, true}}, 9, false, {{1, true}, {7, true}}},
      {"empty", {}, 9, false, {}},
      {"twice", {{1, false}, {7, true}, {1, false}}, 9, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V v{{}, c.edges};
    EXPECT_EQ(PRIV::rewire(v, {1, false}, c.neu), c.result);
    // After a failure on a list of three entries the order is left unchecked. This exempts the row
    // with two matches, so callers must not count on an unchanged list there.
    if (c.result || c.edges.size() < 3) {
      EXPECT_EQ(v.edges, c.after);
    }
  }
  // chg_edge fails on a vertex that lists the edge twice at one end.
  edge_model::updater up(m);
  PRIV& p = PRIV::of(m);
  // Lists edge 1 a second time at the same end of vertex 1. Copying the edge has to rewire that
  // vertex, finds two matches and must fail.
  p.chg_vert(1)->edges.emplace_back(1, false);
  EXPECT_EQ(p.chg_edge(1), nullptr);
}

}  // namespace

namespace {

TEST_F(GraphPrimitives, AnchorsAndPointsOfCommittedPositions) {
  EXPECT_EQ(m.to_anchor(position::of_vertex(5)), (tulk::anchor_id{{5, 0}, 0}));
  EXPECT_EQ(position::of_vertex(5).value(), std::uint64_t{5} << 32);
  EXPECT_EQ(m.to_anchor(position::on_edge(1, 2)), (tulk::anchor_id{{4, 0}, 0}));
  // Between two points the anchor names the node before, the node after and the offset: 64 past
  // index 2 lies between nodes 4 and 2. Exactly on a node, the second id and the offset are 0.
  EXPECT_EQ(m.to_anchor(position::on_edge(1, 2, 64)), (tulk::anchor_id{{4, 2}, 64}));
  EXPECT_EQ(position::from_value(position::on_edge(1, 2, 64).value()), position::on_edge(1, 2, 64));
  // The low 32 bits hold the edge id, the next 7 the offset, and the index starts at bit 39. A
  // vertex leaves the low half zero, which sets it apart from a position on an edge, as the first
  // edge id is 1.
  EXPECT_EQ(position::on_edge(1, 2, 64).value(), 1 | (std::uint64_t{64} << 32) | (std::uint64_t{2} << 39));
  EXPECT_EQ(m.get_attr(position::on_edge(1, 1)), pt(3));
  EXPECT_EQ(m.get_attr(position::of_vertex(5)), pt(5));
  EXPECT_THROW(m.get_attr(position::of_vertex(99)), std::out_of_range);
  // An edge that exists only in the overlay is not there yet.
  edge_model::updater up(m);
  // The copy gets id 2 in the overlay only. The model's own to_anchor reads committed edges and
  // throws, unlike the staging lookups, which see the overlay first.
  ASSERT_NE(PRIV::of(m).chg_edge(1), nullptr);
  EXPECT_THROW(m.to_anchor(position::on_edge(2, 1)), std::out_of_range);
}

}  // namespace

namespace {

// A closed path cannot stay one edge with the same vertex at both ends. The three-node loop keeps
// a single edge 5-40. The longer one is cut at its last inner node, giving 5-50-51-52 and 52-5.
TEST_F(GraphPrimitives, LoopsBackToTheStartVertexBecomeProperEdges) {
  struct loop_case {
    std::vector<std::uint32_t> nodes;
    std::size_t edges;  // staged
    const char* line;
  };
  const std::vector<loop_case> cases = {
      {{5, 5}, 0, "1**** skipped x-x loop, at @5"},
      {{5, 40, 5}, 1, "1**** fixed x-y-x loop, at @5 @40"},
      {{5, 50, 51, 52, 5}, 2, "1**** fixed long loop 4+, @5 @52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    std::vector<node_attr> points;
    std::vector<node_id> nodes;
    for (auto n : c.nodes) {
      points.push_back(pt(n));
      nodes.push_back(n);
    }
    bool ok = false;
    const auto lines = tulk_test::capture_debug(
        [&] { ok = p.gen_edge_maybe_loop(5, 5, std::move(points), std::move(nodes)); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(p._edges_d.size(), c.edges);
    if (c.edges) {
      ASSERT_TRUE(up.apply());
      // The node before the closing 5 is where the loop was cut: 40 or 52. In the long case 5 and
      // 52 each join two edges, yet the commit must not merge them away, since that would bring
      // the loop back.
      const node_id d = c.nodes[c.nodes.size() - 2];
      EXPECT_EQ(up._vertices.at(d).edges.size(), c.edges);
      const auto between = std::count_if(up._edges.begin(), up._edges.end(), [&](const auto& e) {
        // The ends are compared as an unordered pair, because either may be the left one. The
        // results of std::minmax hold references, one to the temporary node_id(5), so they must be
        // used within this expression.
        return std::minmax(e.second.left, e.second.right) == std::minmax(node_id(5), d);
      });
      EXPECT_EQ(static_cast<std::size_t>(between), c.edges);
    }
  }
}

}  // namespace

namespace {

TEST_F(GraphPrimitives, ADroppedStagingFreesNoCommittedEdgeId) {
  {
    edge_model::updater up(m);
    // Edge 1 is committed and the removal is never applied. If its id stayed in the freed list, a
    // later apply would offer it for reuse and a new edge could take the id of one still in the
    // model.
    ASSERT_TRUE(PRIV::of(m).rm_subedge(1, 0, 3));
    EXPECT_EQ(PRIV::of(m)._freed_edge_ids, std::vector<std::uint32_t>{1});
  }  // dropped: edge 1 stays
  EXPECT_TRUE(PRIV::of(m)._freed_edge_ids.empty());
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    const std::uint32_t staged_only = p.add_edge({});
    ASSERT_TRUE(p.del_edge(staged_only));
  }  // an id only the dropped staging used is free indeed
  {
    edge_model::updater up(m);
    // Applying an empty staging gives any id wrongly kept from the dropped ones its chance to
    // reach the free list, which must not contain the id of a live edge.
    ASSERT_TRUE(up.apply());
    for (auto id : PRIV::of(m)._free_edge_ids) EXPECT_FALSE(up._edges.contains(id)) << id;
  }
  {
    edge_model::updater up(m);
    ASSERT_NE(PRIV::of(m).chg_edge(1), nullptr);  // the copy takes an id that is free
    ASSERT_TRUE(up.apply());
  }
  expect_consistent(m);
}

}  // namespace
