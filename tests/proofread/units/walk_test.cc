// The proofreader's places in a small committed model: link labels, node
// positions, canvas picks snapped to nodes, and the image centre.
//   1-2-3-4 (4 carries an "error" annotation "deferred", 2 an empty one),
//   21-...-27 (7 points, ends of radius 1.5 one unit from their neighbours),
//   31-...-36 (6 points, the same ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "corelib/streambuf.hh"
#include "proofread/walk.hh"
#include "testutil/mem-file-text.hh"

namespace {

using tulk::fix::Position;
using tulk::edge_model;

// Runs the model through save, the loader and the updater, so the tests read the same node and
// edge tables that loading a snapshot fills. A fatal assertion in SetUp keeps the test's body from
// running on a half-built model.
class Places : public ::testing::Test {
 protected:
  void SetUp() override {
    tulk::model_state st;
    st.commit_num = 1;
    // Points lie one unit apart along x, at x = 0, 1, 2 and so on, so a node's index on its edge
    // is also its x coordinate. Only the first and last point get end_radius; the inner ones keep
    // 0.25.
    auto edge = [&](std::vector<tulk::node_id> ids, double y, double end_radius) {
      std::vector<tulk::node_attr> pts;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool end = i == 0 || i + 1 == ids.size();
        pts.emplace_back(double(i), y, 0.0, end ? end_radius : 0.25, 3);
      }
      st.edges.push_back({ids, pts});
    };
    edge({1, 2, 3, 4}, 0, 0.25);
    edge({21, 22, 23, 24, 25, 26, 27}, 10, 1.5);
    edge({31, 32, 33, 34, 35, 36}, 20, 1.5);
    st.props = {{4, "error=deferred"}, {2, "error="}};
    std::stringbuf sb;
    ASSERT_TRUE(st.save(sb));
    {
      // The inner scope ends the loader before the updater is opened on the same model.
      edge_model::loader ld(m);
      const auto in = tulk::make_streambuf(tulk_test::file_of(std::move(sb).str()));
      ASSERT_EQ(ld.init(*in), 1u);
    }
    edge_model::updater up(m);
    ASSERT_TRUE(up.apply());
  }
  // Takes a read lock of its own, often while the calling test already holds one, so the model's
  // read locks have to nest on one thread. A node that is not in the model throws from at().
  std::uint32_t edge_of(tulk::node_id inner) { return m.lock_read()._nodes.at(inner).edge; }
  // A pick on the edge of inner node `inner` at index and fraction.
  Position pick_on(tulk::node_id inner, std::uint32_t index, std::uint32_t frac) {
    // The coordinates stay zero on purpose: the right ones in a snapped result can then only have
    // come from the model.
    return {edge_model::position::on_edge(edge_of(inner), index, frac).value(), 0, 0, 0, 1};
  }

  edge_model m;
};

// A zero id is left out of the label, so {0, 9} gives "@9". Only the first node's error is shown:
// {4, 3} has the line while {3, 4} does not, although 4 carries the error. An empty value still
// prints "error=", and node 12, which the model lacks, is labelled all the same.
TEST_F(Places, LinksAreLabelledWithTheFirstNodesErrorAnnotation) {
  struct row {
    tulk::link_id link;
    const char* text;
  };
  auto r = m.lock_read();
  for (const row& x : {row{{3, 0}, "@3"}, row{{3, 1}, "@3-1"}, row{{4, 0}, "@4\nerror=deferred"},
                       row{{4, 3}, "@4-3\nerror=deferred"}, row{{3, 4}, "@3-4"}, row{{2, 0}, "@2\nerror="},
                       row{{0, 0}, "@0"}, row{{0, 9}, "@9"}, row{{12, 0}, "@12"}})
    EXPECT_EQ(tulk::proofread::format_link(x.link, r), x.text) << x.text;
}

TEST_F(Places, NodesArePlacedOnTheirEdgeOrAsVertices) {
  auto r = m.lock_read();
  const Position inner = tulk::proofread::node_position(3, r);
  const auto gp = inner.graph_pos();
  EXPECT_EQ(gp.edge, edge_of(3));
  EXPECT_EQ(r._edges.at(gp.edge).nodes.at(gp.index()), 3u);
  EXPECT_EQ(gp.fraction(), 0u);
  EXPECT_EQ(inner.flags, 1u);
  EXPECT_EQ(inner.point().ipos, r._edges.at(gp.edge).points.at(gp.index()).ipos);
  const Position end = tulk::proofread::node_position(4, r);
  EXPECT_EQ(end.graph_pos(), edge_model::position::of_vertex(4));
  // Node 4 is the fourth point, at x = 3, and positions count 1024 to the unit.
  EXPECT_EQ(end.x, 3 * 1024);
  EXPECT_THROW(tulk::proofread::node_position(99, r), std::out_of_range);
}

TEST_F(Places, PicksSnapToTheNearestNodeAndToEndsWithinTheirRadius) {
  struct row {
    const char* name;
    // An inner node stands for its edge, because edge numbers are given out on loading and are not
    // fixed here.
    tulk::node_id edge_of_inner;
    std::uint32_t index, frac;
    tulk::node_id expect;  // the node picked
    bool vertex;
  };
  // On the 7-point edge, nodes 22 and 26 are 1 unit from an end of radius 1.5 and snap to it,
  // while 24 is 3 units from both ends and stays. Index 4 with fraction 100 first goes up to 5 and
  // then falls to the end 27. The same distance on 6 points keeps node 32, so the radius rule
  // depends on the number of points. Index 3 with fraction 90 would go up to 4, which the
  // four-point edge does not have.
  const row rows[] = {
      {"fraction 64 goes down", 23, 2, 64, 0, false},
      {"fraction 65 goes up", 23, 2, 65, 0, false},
      {"within the first end's radius on 7 points", 23, 1, 0, 21, true},
      {"within the last end's radius on 7 points", 23, 5, 0, 27, true},
      {"up into the last end's radius", 23, 4, 100, 27, true},
      {"outside both radii", 23, 3, 0, 24, false},
      {"6 points keep the inner node", 33, 1, 0, 32, false},
      {"index 0 is the left vertex", 2, 0, 10, 1, true},
      {"past the last index is clamped", 2, 3, 90, 4, true},
  };
  for (const row& x : rows) {
    auto r = m.lock_read();
    const std::uint32_t e = edge_of(x.edge_of_inner);
    const Position p = tulk::proofread::snap_pick(pick_on(x.edge_of_inner, x.index, x.frac), r);
    EXPECT_EQ(p.flags, 1u) << x.name;
    const auto gp = p.graph_pos();
    // An end is expected as a vertex position and never as index 0 or the last index of the edge.
    if (x.vertex) {
      EXPECT_EQ(gp, edge_model::position::of_vertex(x.expect)) << x.name;
      continue;
    }
    // 0 in the table: the index the rule gives, named below.
    const std::uint32_t want = x.expect ? static_cast<std::uint32_t>(std::find(r._edges.at(e).nodes.begin(),
                                                                               r._edges.at(e).nodes.end(), x.expect) -
                                                                     r._edges.at(e).nodes.begin())
                                        : x.index + (x.frac >= 65 ? 1 : 0);
    EXPECT_EQ(gp, edge_model::position::on_edge(e, want)) << x.name;
    EXPECT_EQ(p.point().ipos, r._edges.at(e).points.at(want).ipos) << x.name;
  }
}

TEST_F(Places, PicksOfVerticesNodesAndFreePoints) {
  auto r = m.lock_read();
  const Position vertex = tulk::proofread::snap_pick({edge_model::position::of_vertex(21).value(), 0, 0, 0, 0}, r);
  EXPECT_EQ(vertex.graph_pos(), edge_model::position::of_vertex(21));
  // The pick came in with y = 0, so this value was filled in from the model.
  EXPECT_EQ(vertex.y, 10 * 1024);
  // An inner node named by id is placed on its edge.
  const Position inner = tulk::proofread::snap_pick({edge_model::position::of_vertex(33).value(), 0, 0, 0, 1}, r);
  EXPECT_EQ(inner.graph_pos(), edge_model::position::on_edge(edge_of(33), 2));
  EXPECT_EQ(inner.point().ipos, (std::array<std::int32_t, 3>{2 * 1024, 20 * 1024, 0}));
  // A free point stays where it is, without a graph anchor.
  const Position free{0, 5, 6, 7, 1};
  const Position kept = tulk::proofread::snap_pick(free, r);
  // Position 0 means no anchor on the graph; the coordinates and flags pass through unchanged.
  EXPECT_EQ(kept.position, 0u);
  EXPECT_EQ((std::array{kept.x, kept.y, kept.z, std::int32_t(kept.flags)}), (std::array{5, 6, 7, 1}));
}

TEST(ImageCenter, IsTheMiddleOfTheImageInFixedPoint) {
  struct row {
    const char* name;
    std::array<std::uint32_t, 3> sizes;
    std::array<double, 3> origin;
    std::array<double, 9> direction;
    std::array<std::int32_t, 3> center;
  };
  // The centre is the origin plus the direction times half the size. In the moved row that is 10 +
  // 2 * 50 = 110, 0 + 3 * 100 = 300 and -5 + 4 * 25 = 95. Half of an odd size is kept, 1.5 * 1024
  // = 1536. An origin of 3e6 times 1024 exceeds 32 bits, and the negative side stops at
  // -0x7fffffff, one above the lowest int32.
  const row rows[] = {
      {"unit", {100, 200, 50}, {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {50 * 1024, 100 * 1024, 25 * 1024}},
      {"scaled and moved", {100, 200, 50}, {10, 0, -5}, {2, 0, 0, 0, 3, 0, 0, 0, 4},
       {110 * 1024, 300 * 1024, 95 * 1024}},
      {"odd size", {3, 1, 1}, {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1536, 512, 512}},
      // Past the fixed point's range the coordinates saturate.
      {"saturated", {4, 4, 4}, {3e6, -3e6, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0x7fffffff, -0x7fffffff, 2048}},
  };
  for (const row& x : rows) {
    tulk::cube_info c;
    c.sizes = x.sizes;
    c.xform.origin = x.origin;
    c.xform.direction = x.direction;
    EXPECT_EQ(tulk::proofread::image_center(c).ipos, x.center) << x.name;
  }
}

}  // namespace
