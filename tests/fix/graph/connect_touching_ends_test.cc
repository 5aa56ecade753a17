// The path search between ends that touch already: a node and a point of
// an edge that starts at it, the way the editor sets them when the user
// targets a point just off a branch node. Such a search used to stop the
// program on a broken attach invariant; it finds nothing instead.
#include <gtest/gtest.h>

#include "connect-testing.hh"

namespace {

using namespace connect_testing;

// Vertex 1 at voxel (10, 10, 32), an edge of 18 inner nodes to vertex 2 at
// (29, 10, 32), all on the bright L-tube.
struct touching {
  channel ch{"u8 identity", cube_type::u8, {64, 64, 64}, identity(), {0, 0, 0}};
  cube c = volume(ch.type, ch.sizes, [](auto x, auto y, auto z) { return on_l_tube(x, y, z) ? 1.0 : 0.0; });
  edge_model m;
  std::uint32_t eid = 0;

  touching() {
    build(m, {{run(between(1, 101, 18, 2), centre(ch, {10, 10, 32}), centre(ch, {29, 10, 32}))}, {}});
    eid = m.lock_read()._nodes.at(101).edge;
  }
  Position vertex(std::uint32_t id) {
    auto r = m.lock_read();
    return Position::at(position::of_vertex(id), point_of(r, id));
  }
  Position on_edge(std::uint32_t index) {
    auto r = m.lock_read();
    return Position::at(position::on_edge(eid, index, 0), r._edges.at(eid).points.at(index));
  }
};

struct touching_case {
  const char* name;
  bool vertex_is_current;  // else the vertex is the target
  std::uint32_t edge_index;
};

const touching_case cases[] = {
    {"current on the vertex, target 3 points along its edge", true, 3},
    {"target on the vertex, current 3 points along its edge", false, 3},
    {"current on the vertex, target on the edge's first inner point", true, 1},
    {"target on the vertex, current 5 points along (the window's edge)", false, 5},
};

TEST(ConnectTouchingEnds, TheGraphSeededAttemptFindsNothing) {
  const std::atomic<std::uint8_t> cancel{0};
  for (const touching_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    touching t;
    const Position v = t.vertex(1), e = t.on_edge(tc.edge_index);
    const Position cur = tc.vertex_is_current ? v : e, tgt = tc.vertex_is_current ? e : v;
    ConnectAlg alg{t.m, cur, tgt, 0, cancel, t.c, t.ch.xform, t.ch.offset, {0, 1}};
    const auto d = alg.compute();
    EXPECT_TRUE(d.nodes.empty()) << d.nodes.size() << " nodes, left " << d.left.node << ", right " << d.right.node;
  }
}

// Ends whose seeds stay apart still get their path: the far vertex 2
// against a point near vertex 1.
TEST(ConnectTouchingEnds, EndsApartStillConnect) {
  const std::atomic<std::uint8_t> cancel{0};
  touching t;
  ConnectAlg alg{t.m, t.on_edge(3), t.vertex(2), 1, cancel, t.c, t.ch.xform, t.ch.offset, {0, 1}};
  const auto d = alg.compute();
  ASSERT_FALSE(d.nodes.empty());
  EXPECT_EQ(d.right, (tulk::link_id{2, 0}));
}

}  // namespace
