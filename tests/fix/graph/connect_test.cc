// The path search on in-memory volumes: tubes, a U around a dark chord,
// the straight line, and the cases that give the empty result.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fix/graph/connect-alg-priv.hh"
#include "connect-testing.hh"

namespace {

using namespace connect_testing;
using tulk::fix::connect_PRIV::CubeRef;

// Each test paints a small volume in memory, puts two ends into an edge model, runs the search and
// checks the delta it returns: the new nodes and the left and right links to the graph. Ends on
// vertices go through the ends fixture and connect; ends on an edge need ids read back from the
// model, so those tests construct ConnectAlg themselves. The attempt number picks the behaviour:
// 0, 1 and 3 search the volume here, while 2 and 5 draw a straight line. The last two tests call
// the voxel indexing and thinning helpers directly. Some tests pick a channel by its index, so the
// order of this table matters.
const channel channels[] = {
    {"u8 identity", cube_type::u8, {64, 64, 64}, identity(), {0, 0, 0}},
    {"u16 anisotropic with an offset", cube_type::u16, {64, 64, 64}, anisotropic(), {4, 2, 0}},
    {"u8 with padded rows", cube_type::u8, {61, 64, 64}, identity(), {0, 0, 0}},
};

TEST(ConnectSearch, ABrightLTubeIsFollowed) {
  for (const channel& ch : channels)
    for (std::uint32_t attempt : {0u, 1u, 3u}) {
      const cube c = volume(ch.type, ch.sizes, [](auto x, auto y, auto z) { return on_l_tube(x, y, z) ? 1.0 : 0.0; });
      // The ends are world points, so the transform and offset count. For the anisotropic channel
      // voxel (10, 10, 32) has its centre at x = 100 + 0.5 * (4 + 10.5) = 107.25, y = -50 + 0.7 *
      // (2 + 10.5) = -41.25 and z = 3 + 2 * 32.5 = 68.
      ends e(centre(ch, l_tube_start), centre(ch, l_tube_end));
      expect_follows_l_tube(connect(e, attempt, c, ch), ch, std::string(ch.name) + " attempt " + std::to_string(attempt));
    }
}

// An end on an edge: edge 1-101..118-2 lies along the tube's first leg
// (x 10 to 29), vertex 3 at the tube's far end.
TEST(ConnectSearch, AnEndOnAnEdge) {
  const channel& ch = channels[0];
  const cube c = volume(ch.type, ch.sizes, [](auto x, auto y, auto z) { return on_l_tube(x, y, z) ? 1.0 : 0.0; });
  edge_model m;
  build(m, {{run(between(1, 101, 18, 2), centre(ch, {10, 10, 32}), centre(ch, {29, 10, 32})),
             run({3}, centre(ch, {50, 50, 32}), centre(ch, {50, 50, 32}))},
            {}});
  std::uint32_t eid;
  std::vector<std::uint32_t> nodes;
  Position tgt;
  {
    auto r = m.lock_read();
    // The model assigns the edge id, so the test looks it up through inner node 101, whose record
    // names the edge it lies on.
    eid = r._nodes.at(101).edge;
    nodes = ids(r._edges.at(eid));
    tgt = Position::at(position::of_vertex(3), point_of(r, 3));
  }
  const std::atomic<std::uint8_t> cancel{0};
  auto cur_at = [&](std::uint32_t index, std::uint32_t frac) {
    auto r = m.lock_read();
    node_attr a = r._edges.at(eid).points.at(index);
    // The fraction counts in 128ths, so 64 moves the point by 0.5. The shift goes on x alone
    // because this edge runs along x and the channel has the identity transform.
    if (frac) a = node_attr(a.x() + frac / 128.0, a.y(), a.z());
    return Position::at(position::on_edge(eid, index, frac), a);
  };
  // Attempt 0 seeds points 0 to 8 around node index 3 and attaches where
  // the path left the edge.
  {
    ConnectAlg alg{m, cur_at(3, 0), tgt, 0, cancel, c, ch.xform, ch.offset, {0, 1}};
    const auto d = alg.compute();
    ASSERT_FALSE(d.nodes.empty());
    EXPECT_EQ(d.left.node2, node_id{0});
    // The window reaches five points to each side of index 3 and is cut at the edge's start: 3 - 5
    // falls below 0 and 3 + 5 = 8. A find that returns begin + 9 means the path attached outside
    // it.
    EXPECT_NE(std::find(nodes.begin(), nodes.begin() + 9, static_cast<std::uint32_t>(d.left.node)), nodes.begin() + 9)
        << d.left.node;
    EXPECT_EQ(d.right, (tulk::link_id{3, 0}));
  }
  // Attempt 1 between two nodes: the link names both, the fraction goes.
  {
    ConnectAlg alg{m, cur_at(3, 64), tgt, 1, cancel, c, ch.xform, ch.offset, {0, 1}};
    const auto d = alg.compute();
    ASSERT_FALSE(d.nodes.empty());
    EXPECT_EQ(d.left, (tulk::link_id{nodes[3], nodes[4]}));
  }
}

// Both ends on one edge: no seed lies between them, so the path runs from
// the one end's node to the other's with new nodes between, instead of
// meeting at once on the edge (one node to itself, or two already linked).
TEST(ConnectSearch, BothEndsOnOneEdge) {
  const channel& ch = channels[0];
  const cube c = volume(ch.type, ch.sizes, [](auto x, auto y, auto z) { return on_l_tube(x, y, z) ? 1.0 : 0.0; });
  edge_model m;
  build(m, {{run(between(1, 101, 18, 2), centre(ch, {10, 10, 32}), centre(ch, {29, 10, 32}))}, {}});
  std::uint32_t eid;
  std::vector<std::uint32_t> nodes;
  {
    auto r = m.lock_read();
    eid = r._nodes.at(101).edge;
    nodes = ids(r._edges.at(eid));
  }
  auto at = [&](std::uint32_t index) {
    auto r = m.lock_read();
    return Position::at(position::on_edge(eid, index, 0), r._edges.at(eid).points.at(index));
  };
  const std::atomic<std::uint8_t> cancel{0};
  // The ends are six points apart, so their windows of five would overlap: 7 reaches 2 to 12 and
  // 13 reaches 8 to 18. Running both orders shows that left belongs to the current end and right
  // to the target, whichever comes first on the edge.
  for (const auto& [cur, tgt] : {std::pair{13u, 7u}, std::pair{7u, 13u}}) {
    ConnectAlg alg{m, at(cur), at(tgt), 0, cancel, c, ch.xform, ch.offset, {0, 1}};
    const auto d = alg.compute();
    const std::string where = std::to_string(cur) + " to " + std::to_string(tgt);
    ASSERT_GT(d.nodes.size(), 2u) << where;
    EXPECT_EQ(d.left, (tulk::link_id{nodes[cur], 0})) << where;
    EXPECT_EQ(d.right, (tulk::link_id{nodes[tgt], 0})) << where;
  }
}

// The straight chord is 40 steps through dark voxels, the way round the U is 120 steps through
// bright ones, so the path must prefer brightness to length.
TEST(ConnectSearch, TheUDepartsFromTheDarkChord) {
  auto on_u = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return z == 32 && (((x == 10 || x == 50) && y >= 10 && y <= 50) || (y == 50 && x >= 10 && x <= 50));
  };
  for (const channel& ch : channels) {
    const cube c = volume(ch.type, ch.sizes, [&](auto x, auto y, auto z) { return on_u(x, y, z) ? 1.0 : 0.0; });
    ends e(centre(ch, {10, 10, 32}), centre(ch, {50, 10, 32}));
    const auto d = connect(e, 1, c, ch);
    ASSERT_FALSE(d.nodes.empty()) << ch.name;
    double away = 0;
    // Row 10 has its centre at 10.5, so a node on the chord counts as 0 away and one on the U's
    // base as 50.5 - 10.5 = 40.
    for (const node_attr& n : d.nodes) away = std::max(away, voxel_of(ch, n)[1] - 10.5);
    EXPECT_GT(away, 10) << ch.name;
  }
}

// Transfer range low = high = 128/255: the U at exactly 128 maps to 127.5,
// a chord of 127 to 0 (the U wins), a chord of 129 to 255 (the chord wins).
TEST(ConnectSearch, AWindowOfWidthZero) {
  const channel& ch = channels[0];
  auto on_u = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return z == 32 && (((x == 10 || x == 50) && y >= 10 && y <= 50) || (y == 50 && x >= 10 && x <= 50));
  };
  for (const int chord : {127, 129}) {
    const cube c = volume(ch.type, ch.sizes, [&](auto x, auto y, auto z) {
      // The U is tested first, so the end voxels at x 10 and 50 keep 128 and the chord fills x 11
      // to 49 only. Stored as u8 the values come out as exactly 128 and 127 or 129.
      if (on_u(x, y, z)) return 128 / 255.0;
      return z == 32 && y == 10 && x > 10 && x < 50 ? chord / 255.0 : 0.0;
    });
    ends e(centre(ch, {10, 10, 32}), centre(ch, {50, 10, 32}));
    const auto d = connect(e, 1, c, ch, {128 / 255.0, 128 / 255.0});
    ASSERT_FALSE(d.nodes.empty()) << chord;
    double away = 0;
    for (const node_attr& n : d.nodes) away = std::max(away, voxel_of(ch, n)[1] - 10.5);
    if (chord == 127) EXPECT_GT(away, 10) << chord;
    else EXPECT_LT(away, 1) << chord;
  }
}

TEST(ConnectStraight, AttemptTwoIsTheStraightLine) {
  const channel& ch = channels[0];
  // The straight line reads no voxel, so an empty cube will do.
  const cube none;
  {
    // Coinciding ends still give two nodes, one for each link.
    ends e({5, 5, 5}, {5, 5, 5});
    const auto d = connect(e, 2, none, ch);
    ASSERT_EQ(d.nodes.size(), 2u);
    EXPECT_EQ(d.nodes[0], d.nodes[1]);
    EXPECT_EQ(d.nodes[0].misc, tulk::misc_examined);
    EXPECT_EQ(d.left, (tulk::link_id{1, 0}));
    EXPECT_EQ(d.right, (tulk::link_id{2, 0}));
  }
  ends e({1, 2, 3}, {1, 2, 6.2});
  for (std::uint32_t attempt : {2u, 5u}) {
    const auto d = connect(e, attempt, none, ch);
    ASSERT_EQ(d.nodes.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      // Positions are held in 1/1024 units, rounded. Three equal steps cover the 3.2 along z, so
      // node 1 is at 3 + 3.2 / 3 = 4.0667, stored as 4164, and the last at 6.2, stored as 6349.
      EXPECT_EQ(d.nodes[k], node_attr({1024, 2048, static_cast<std::int32_t>(std::lround((3 + 3.2 * k / 3) * 1024))},
                                      tulk::misc_examined))
          << k;
    }
  }
}

TEST(ConnectSearch, EmptyResults) {
  const channel& ch = channels[0];
  const auto bright = [](auto, auto, auto) { return 1.0; };
  const auto dark = [](auto, auto, auto) { return 0.0; };
  const cube lit = volume(cube_type::u8, ch.sizes, bright);
  // An empty result means no nodes and also zero in both links, so a link left over from a failed
  // search fails the test too.
  auto empty = [](const tulk::delta<tulk::add_edge_>& d) {
    return d.nodes.empty() && d.left == tulk::link_id{0, 0} && d.right == tulk::link_id{0, 0};
  };
  {
    const cube f = volume(cube_type::f32, ch.sizes, bright);
    ends e(centre(ch, {1, 1, 1}), centre(ch, {9, 9, 9}));
    EXPECT_TRUE(empty(connect(e, 0, f, ch))) << "a float cube";
    EXPECT_TRUE(empty(connect(e, 1, f, ch))) << "a float cube";
    EXPECT_EQ(connect(e, 2, f, ch).nodes.size(), 10u) << "the straight line needs no cube";
  }
  {
    ends e(centre(ch, {1, 1, 1}), {500, 1.5, 1.5});
    EXPECT_TRUE(empty(connect(e, 0, lit, ch))) << "an end outside";
    EXPECT_TRUE(empty(connect(e, 1, lit, ch))) << "an end outside";
  }
  {
    // The points differ, but both fall into voxel (1, 1, 1), which leaves no step to search.
    ends e({1.2, 1.2, 1.2}, {1.7, 1.3, 1.9});
    EXPECT_TRUE(empty(connect(e, 1, lit, ch))) << "both ends in one voxel";
  }
  {
    const cube c = volume(cube_type::u8, ch.sizes, dark);
    ends e(centre(ch, {1, 1, 1}), centre(ch, {62, 62, 62}));
    // The flag is set before compute starts, so the outcome doesn't depend on timing.
    EXPECT_TRUE(empty(connect(e, 1, c, ch, {0, 1}, 1))) << "the cancel flag";
    EXPECT_TRUE(empty(connect(e, 1, c, ch, {0, 1}, 3))) << "the cancel flag";
  }
  {
    // 128 cubed is 2097152 voxels, enough to reach the limit between opposite corners without a
    // bright voxel to follow; a 64 cube holds only 262144.
    const channel big{"dark 128", cube_type::u8, {128, 128, 128}, identity(), {0, 0, 0}};
    const cube c = volume(cube_type::u8, big.sizes, dark);
    ends e(centre(big, {1, 1, 1}), centre(big, {126, 126, 126}));
    EXPECT_TRUE(empty(connect(e, 1, c, big))) << "past 500000 expansions";
  }
}

TEST(ConnectSearch, AnEndOnAMissingEdgeThrows) {
  const channel& ch = channels[0];
  const cube c = volume(cube_type::u8, ch.sizes, [](auto, auto, auto) { return 1.0; });
  ends e(centre(ch, {1, 1, 1}), centre(ch, {9, 9, 9}));
  // The model holds two lone vertices and no edge 77. Attempt 2 throws as well, so the straight
  // line also looks its ends up in the graph.
  e.cur.position = position::on_edge(77, 1).value();
  EXPECT_THROW(connect(e, 0, c, ch), std::out_of_range);
  EXPECT_THROW(connect(e, 2, c, ch), std::out_of_range);
}

TEST(ConnectCube, VoxelIndicesFollowThePaddedRows) {
  const channel& ch = channels[2];
  const cube c = volume(cube_type::u16, {61, 5, 3}, [](auto x, auto, auto) { return x / 60.0; });
  const CubeRef ref(c, ch.xform, ch.offset);
  // The row length counts voxels, padding included: 128 bytes / 2 = 64. An index is x + 64 * (y +
  // 5 * z), so voxel (3, 2, 1) gives 3 + 64 * 7 = 451.
  ASSERT_EQ(ref.rowlen(), 64u);  // 122 bytes padded to 128
  EXPECT_EQ(ref.xyzf2index(3.5, 2.5, 1.5), 3 + 64 * (2 + 5 * 1));
  EXPECT_EQ(ref.xyzf2index(60.99, 4.99, 2.99), 60 + 64 * (4 + 5 * 2));
  // Column 61 exists in memory as padding but is no voxel, so the bound is the size, not the row
  // length.
  EXPECT_EQ(ref.xyzf2index(61, 0, 0), -1);
  // Truncating first would turn -0.01 into column 0, and NaN or 1e30 has no integer value at all,
  // so the range must be checked on the double.
  EXPECT_EQ(ref.xyzf2index(-0.01, 0, 0), -1);
  EXPECT_EQ(ref.xyzf2index(NAN, 0, 0), -1);
  EXPECT_EQ(ref.xyzf2index(1e30, 0, 0), -1);
  // Half intensity is stored as 32768 of 65535, a little above 0.5, hence the tolerance.
  EXPECT_NEAR(ref.intensity(ref.xyzf2index(30.5, 1, 1)), 30 / 60.0, 1e-4);
  EXPECT_EQ(ref.centre(3 + 64 * (2 + 5 * 1)), (std::array<double, 3>{3.5, 2.5, 1.5}));
}

TEST(ConnectThinning, EndsStayAndSmallAreasGo) {
  using tulk::fix::connect_PRIV::areaOfTriangle;
  // Base 2 and height 1 give area 1. In the next check the outer points are 3.5 apart, over the
  // limit of 3, and the area becomes infinite, although both shorter sides stay below 3.
  EXPECT_EQ(areaOfTriangle(pt(0), pt(1, 1), pt(2), 3.0), 1.0);
  EXPECT_TRUE(std::isinf(areaOfTriangle(pt(0), pt(1, 1), pt(3.5), 3.0)));
  // A straight run thins to its two ends.
  std::vector<node_attr> line;
  for (int i = 0; i < 10; ++i) line.push_back(node_attr(i + 0.5, 0.5, 0.5));
  const auto thin = tulk::fix::connect_PRIV::smooth_and_thin(line);
  ASSERT_GE(thin.size(), 2u);
  EXPECT_EQ(thin.front(), line.front());
  EXPECT_EQ(thin.back(), line.back());
  EXPECT_LT(thin.size(), line.size());
}

}  // namespace
