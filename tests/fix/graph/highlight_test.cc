// Highlights: the shown sets after the update that applies them, and
// reset_filter ending a highlight.
#include <gtest/gtest.h>

#include <functional>

#include "search-testing.hh"

namespace {

using namespace search_testing;
using tulk::prop_id;

// Neuron 1: 1-11-3, then 3-12-4 and 3-13-5, then 5-14-6 and 5-15-7.
// Unrooted 20-21-22. Raised neuron 40: 40-41-42 with "raise" on 41.
// Neuron 30 with a loop: 30-31-32, 32-33-34 and 32-35-34, then 34-36-37.
class Highlight : public ::testing::Test {
 protected:
  // Notes sit on an interior node (12) as well as on vertices (4 and 6), so the tests can tell
  // whether props inside a shown edge are collected along with those at its ends.
  void SetUp() override {
    build(m, {{run({1, 11, 3}, {0, 0, 0}, {2, 0, 0}), run({3, 12, 4}, {2, 0, 0}, {4, 2, 0}),
               run({3, 13, 5}, {2, 0, 0}, {4, -2, 0}), run({5, 14, 6}, {4, -2, 0}, {6, -2, 0}),
               run({5, 15, 7}, {4, -2, 0}, {4, -4, 0}), run({20, 21, 22}, {0, 9, 0}, {2, 9, 0}),
               run({40, 41, 42}, {0, 20, 0}, {2, 20, 0}), run({30, 31, 32}, {0, 30, 0}, {2, 30, 0}),
               run({32, 33, 34}, {2, 30, 0}, {4, 31, 0}), run({32, 35, 34}, {2, 30, 0}, {4, 29, 0}),
               run({34, 36, 37}, {4, 31, 0}, {6, 31, 0})},
              {{1, "root=n"}, {12, "note=in e2"}, {6, "note=at 6"}, {4, "note=at 4"}, {40, "root=r"},
               {41, "raise="}, {30, "root=l"}}});
  }

  // Runs one highlight on a loader, then the update.
  void show(const std::function<bool(edge_model::loader&)>& f) {
    {
      // The loader must be gone before the updater is made, hence the inner scope. A failed ASSERT
      // in here returns from show only; the calling test runs on.
      edge_model::loader ld(m);
      ASSERT_TRUE(f(ld));
    }
    edge_model::updater up(m);
    ASSERT_TRUE(up.apply());
  }

  // Props are compared by node and key, without their values.
  struct shown {
    edge_model::edge_id_set edges;
    edge_model::node_id_set vertices;
    edge_model::prop_id_set props;
    friend bool operator==(const shown&, const shown&) = default;
  };
  // Copies the three sets under a read lock that ends with the call, so that comparisons work on
  // stable data.
  shown now() {
    auto r = m.lock_read();
    return {r._filtered_edges, r._filtered_vertices, r._filtered_props};
  }
  // Finds an edge by a node inside it, which spares the tests from relying on edge numbers. An
  // unknown node throws from at().
  std::uint32_t e(node_id inner) {
    auto r = m.lock_read();
    return r._nodes.at(inner).edge;
  }

  edge_model m;
};

TEST_F(Highlight, UpstreamDownstreamAndTheWholeNeuron) {
  show([&](auto& ld) { return ld.highlight_neuron(e(13), -1); });
  // Upstream goes from 3-13-5 back to root 1. The sibling branch over 12 stays out, and so do the
  // notes at 12 and 4.
  EXPECT_EQ(now(), (shown{{e(11), e(13)}, {1, 3, 5}, {{1, "root"}}}));
  show([&](auto& ld) { return ld.highlight_neuron(e(13), +1); });
  // Downstream adds the edges over 14 and 15 but keeps the path to the root, so e(11) is still
  // shown.
  EXPECT_EQ(now(), (shown{{e(11), e(13), e(14), e(15)}, {1, 3, 5, 6, 7}, {{1, "root"}, {6, "note"}}}));
  show([&](auto& ld) { return ld.highlight_neuron(e(13), 0); });
  // Only the whole neuron brings in the branch 3-12-4 with its two notes.
  EXPECT_EQ(now(), (shown{{e(11), e(12), e(13), e(14), e(15)},
                          {1, 3, 4, 5, 6, 7},
                          {{1, "root"}, {12, "note"}, {6, "note"}, {4, "note"}}}));
}

TEST_F(Highlight, UpstreamFromTheRootEdgeIsThatEdgeAlone) {
  show([&](auto& ld) { return ld.highlight_neuron(e(11), -1); });
  // Vertex 3 is shown as the far end of the edge, but nothing beyond it.
  EXPECT_EQ(now(), (shown{{e(11)}, {1, 3}, {{1, "root"}}}));
}

TEST_F(Highlight, AnUnrootedStructureIsItsOrphan) {
  const shown want{{e(21)}, {20, 22}, {}};
  show([&](auto& ld) { return ld.highlight_orphan(e(21)); });
  EXPECT_EQ(now(), want);
  // Without a root to walk to, the upstream highlight falls back to the whole connected piece.
  show([&](auto& ld) { return ld.highlight_neuron(e(21), -1); });
  EXPECT_EQ(now(), want);
}

TEST_F(Highlight, RaisedShowsOnlyRaisedEdgesAndTheirEnds) {
  show([](auto& ld) { return ld.highlight_raised(); });
  // The "raise" prop on inner node 41 selects the edge; the root prop is shown too because it sits
  // on that edge's end, 40.
  EXPECT_EQ(now(), (shown{{e(41)}, {40, 42}, {{40, "root"}, {41, "raise"}}}));
}

TEST_F(Highlight, ALoopAndItsStartEdge) {
  // Start edge 0 means no particular start. The graph has a single loop, 32-33-34-35, so the
  // result can only be that one.
  show([](auto& ld) { return ld.highlight_loop(0); });
  const shown first = now();
  EXPECT_TRUE(first.edges.contains(e(33)) && first.edges.contains(e(35)));
  EXPECT_FALSE(first.edges.contains(e(11)) || first.edges.contains(e(21)));
  EXPECT_TRUE(first.vertices.contains(32) && first.vertices.contains(34));
  // An edge off the loop starts from the first loop edge instead.
  show([&](auto& ld) { return ld.highlight_loop(e(11)); });
  EXPECT_EQ(now(), first);
}

TEST_F(Highlight, ResetFilterEmptiesTheShownSets) {
  show([&](auto& ld) { return ld.highlight_neuron(e(13), 0); });
  // Makes sure there is something to clear; otherwise the final comparison would hold without any
  // reset.
  ASSERT_FALSE(now().edges.empty());
  {
    edge_model::updater up(m);
    up.reset_filter();
    ASSERT_TRUE(up.apply());
  }
  EXPECT_EQ(now(), shown{});
}

TEST(HighlightNoLoop, ALoopHighlightWithoutLoopsShowsNothing) {
  edge_model m;
  build(m, {{run({1, 11, 2}, {0, 0, 0}, {2, 0, 0})}, {{1, "root=a"}}});
  {
    edge_model::loader ld(m);
    // Finding no loop is not a failure: the call returns true and stages an empty result.
    ASSERT_TRUE(ld.highlight_loop(0));
  }
  edge_model::updater up(m);
  ASSERT_TRUE(up.apply());
  // The updater is still alive, so the sets are read through it and not through a new read view.
  EXPECT_TRUE(up._filtered_edges.empty() && up._filtered_vertices.empty() && up._filtered_props.empty());
}

TEST_F(Highlight, AnUnknownEdgeThrows) {
  edge_model::loader ld(m);
  // An unknown id is reported by an exception, not by a false return as with refused deltas.
  EXPECT_THROW(ld.highlight_orphan(9999), std::out_of_range);
}

}  // namespace
