// The spatial filter: what lies inside a box, the incremental update for
// staged changes, and resetting the shown sets.
#include <gtest/gtest.h>

#include "graph-testing.hh"

namespace {

using namespace graph_testing;
using tulk::prop_id;

// Points at x = node id: edges 1-2-3, 3-5 and 3-4-10 (reaching x 10),
// edge 20-21, vertex 30 alone; props on 1, 21 and 30.
class GraphFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(load(m, {1, {chain({1, 2, 3}), chain({3, 5}), chain({3, 4, 10}), chain({20, 21}), chain({30})}, {},
                       {{1, "root=a"}, {21, "note=b"}, {30, "note=c"}}}),
              1u);
  }

  // Filtering takes two steps: the loader stages what enters and leaves the shown sets, then the
  // updater's apply commits it. The inner block ends the loader before the updater is made, and a
  // failed filter skips the apply.
  bool filter(const edge_model::bbox& box) {
    bool ok;
    {
      edge_model::loader ld(m);
      ok = ld.filter(box);
    }
    edge_model::updater up(m);
    return ok && up.apply();
  }

  edge_model m;
};

// The three lower bounds come first, then the three upper ones.
const edge_model::bbox up_to_10 = {0, -1, -1, 10, 1, 1};

TEST_F(GraphFilter, TheBoxFacesAreInside) {
  ASSERT_TRUE(filter(up_to_10));
  {
    auto r = m.lock_read();
    // Edges are looked up by node because the model assigns their ids: an inner node is enough for
    // 1-2-3 and 3-4-10, while 3-5 has none and needs both its ends.
    EXPECT_EQ(r._filtered_edges, (edge_model::edge_id_set{edge_at(r, 2), edge_at(r, 4), edge_at(r, 3, 5)}));
    // Nodes 2 and 4 lie in the box too, but as inner nodes of edges they aren't vertices.
    EXPECT_EQ(r._filtered_vertices, (edge_model::node_id_set{1, 3, 5, 10}));
    EXPECT_EQ(r._filtered_props, (edge_model::prop_id_set{{1, "root"}}));
  }
  // Only the last point of edge 3-4-10 lies on the face x = 10.
  ASSERT_TRUE(filter({10, -1, -1, 15, 1, 1}));
  auto r = m.lock_read();
  EXPECT_EQ(r._filtered_edges, (edge_model::edge_id_set{edge_at(r, 4)}));
  EXPECT_EQ(r._filtered_vertices, (edge_model::node_id_set{10}));
  EXPECT_TRUE(r._filtered_props.empty());
}

TEST_F(GraphFilter, AnInvertedBoxShowsNothing) {
  // Something must be shown first, or the empty sets below would prove nothing.
  ASSERT_TRUE(filter(up_to_10));
  for (int axis = 0; axis < 3; ++axis) {
    edge_model::bbox box = {-100, -100, -100, 100, 100, 100};
    // The lower bound 101 now exceeds the upper bound 100 on this axis alone; the other two still
    // span all points.
    box[axis] = 101;
    ASSERT_TRUE(filter(box)) << axis;
    auto r = m.lock_read();
    EXPECT_TRUE(r._filtered_edges.empty() && r._filtered_vertices.empty() && r._filtered_props.empty()) << axis;
  }
}

TEST_F(GraphFilter, WithoutABoxTheIncrementalFormChangesNothing) {
  edge_model::loader ld(m);
  EXPECT_TRUE(ld.filter());
  const PRIV& p = PRIV::of(m);
  EXPECT_TRUE(p._filter_edges_d.empty() && p._filter_vertices_d.empty() && p._filter_props_d.empty());
}

TEST_F(GraphFilter, TheIncrementalFormFollowsStagedChanges) {
  ASSERT_TRUE(filter(up_to_10));
  std::uint32_t kept;
  {
    edge_model::loader ld(m);
    PRIV& p = PRIV::of(m);
    // A changed edge is a new one: its old id goes, the copy comes.
    kept = edge_at(ld, 4);
    ASSERT_NE(p.chg_edge(kept), nullptr);
    // Vertex 1 moves out, 10 stays in, 30 (never shown) goes, 31 comes
    // inside and 32 outside.
    p.chg_vert(1)->attr = pt(50);
    ASSERT_NE(p.chg_vert(10), nullptr);
    ASSERT_TRUE(p.del_vert(30) && p.del_node(30) && p.del_prop({30, "note"}));
    ASSERT_TRUE(p.gen_vert({0, 0}, 31, pt(5)));
    ASSERT_TRUE(p.gen_vert({0, 0}, 32, pt(50)));
    ASSERT_TRUE(p.stage_prop_add({31, "note"}, "d"));
    ASSERT_TRUE(ld.filter());
    EXPECT_EQ(p._filter_edges_d.at(kept), VAL_STATE::del);
    // The two entries are the old id going and the copy's new id coming.
    EXPECT_EQ(p._filter_edges_d.size(), 2u);
    EXPECT_EQ(p._filter_vertices_d.at(1), VAL_STATE::del);
    EXPECT_EQ(p._filter_vertices_d.at(31), VAL_STATE::add);
    // Only 1 and 31 change sides. 10 stays shown, and 30 and 32 were never shown, so they get no
    // entry.
    EXPECT_EQ(p._filter_vertices_d.size(), 2u);
    EXPECT_EQ(p._filter_props_d.size(), 1u);
    EXPECT_EQ(p._filter_props_d.at({31, "note"}), VAL_STATE::add);
  }
  edge_model::updater up(m);
  ASSERT_TRUE(up.apply());
  // Edge 1-2-3 stays although vertex 1 moved to x 50, as an edge needs just one point inside.
  // Looking up node 4 now finds the copy's id.
  EXPECT_EQ(up._filtered_edges, (edge_model::edge_id_set{edge_at(up, 2), edge_at(up, 4), edge_at(up, 3, 5)}));
  EXPECT_FALSE(up._filtered_edges.contains(kept));
  EXPECT_EQ(up._filtered_vertices, (edge_model::node_id_set{3, 5, 10, 31}));
  // The prop on vertex 1 stays shown although the vertex itself left: the prop wasn't staged, and
  // the filter made no entry for it.
  EXPECT_EQ(up._filtered_props, (edge_model::prop_id_set{{1, "root"}, {31, "note"}}));
}

TEST_F(GraphFilter, ResetFilterEmptiesTheShownSets) {
  ASSERT_TRUE(filter(up_to_10));
  edge_model::updater up(m);
  up.reset_filter();
  ASSERT_TRUE(up.apply());
  EXPECT_TRUE(up._filtered_edges.empty() && up._filtered_vertices.empty() && up._filtered_props.empty());
}

TEST_F(GraphFilter, APropWhoseNodeIsGoneIsNotInside) {
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    ASSERT_TRUE(p.del_vert(30) && p.del_node(30));  // its prop stays
    ASSERT_TRUE(up.apply());
  }
  // The box covers x 30, so the prop is left out for want of its node, not for its place.
  ASSERT_TRUE(filter({-100, -100, -100, 100, 100, 100}));
  EXPECT_FALSE(m.lock_read()._filtered_props.contains({30, "note"}));
}

}  // namespace
