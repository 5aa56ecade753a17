// The stretch of one edge between two positions and the fixes of
// positions after an own commit, on a small committed model:
//   1-2-3-4, 4-5, 1-7-4 (a second edge between 1 and 4), 5-8-9.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "corelib/streambuf.hh"
#include "fix/fix-pos.hh"
#include "fix/sub-edge.hh"
#include "testutil/mem-file-text.hh"

namespace {

using tulk::fix::FixPos;
using tulk::fix::Position;
using tulk::fix::sub_edge;

// SetUp fills m by the full route: a hand-made state is saved to bytes, loaded again and then
// applied. Edge ids are therefore looked up through edge_of rather than written into the tests. A
// failed ASSERT in SetUp makes gtest skip the test body.
class Positions : public ::testing::Test {
 protected:
  void SetUp() override {
    tulk::model_state st;
    st.commit_num = 1;
    // Each point gets its node id as x, so node 3 lies at x = 3 and comparing x alone tells two
    // nodes apart. Node 4, which three edges share, gets the same attributes in each of them.
    auto edge = [&](std::vector<tulk::node_id> ids) {
      std::vector<tulk::node_attr> pts;
      for (auto n : ids) pts.emplace_back(double(n), 0.0, 0.0, 1.0, 3);
      st.edges.push_back({ids, pts});
    };
    edge({1, 2, 3, 4});
    edge({4, 5});
    edge({1, 7, 4});
    edge({5, 8, 9});
    std::stringbuf sb;
    ASSERT_TRUE(st.save(sb));
    {
      // The braces end the loader before the updater is made on the same model.
      tulk::edge_model::loader ld(m);
      const auto in = tulk::make_streambuf(tulk_test::file_of(std::move(sb).str()));
      ASSERT_EQ(ld.init(*in), 1u);
    }
    tulk::edge_model::updater up(m);
    ASSERT_TRUE(up.apply());
  }
  // The position of node n as the model places it (0: none).
  Position at(tulk::node_id n) {
    if (n == 0) return {};
    auto r = m.lock_read();
    const auto p = r._nodes.at(n);
    // A non-zero edge marks an inner node, whose attributes are stored with the edge's points;
    // otherwise they are stored with the vertex.
    return Position::at(p, p.edge ? r._edges.at(p.edge).points.at(p.index()) : r._vertices.at(p.vertex).attr);
  }
  // The edge holding inner node n, and node k's index on it.
  std::uint32_t edge_of(tulk::node_id n) { return m.lock_read()._nodes.at(n).edge; }
  // Finds end nodes as well as inner ones, which edge_of is not meant for. A node that is not on
  // the edge gives nodes.size(), one past the last index.
  std::uint32_t index_on(std::uint32_t e, tulk::node_id k) {
    auto r = m.lock_read();
    const auto& nodes = r._edges.at(e).nodes;
    return static_cast<std::uint32_t>(std::find(nodes.begin(), nodes.end(), k) - nodes.begin());
  }

  tulk::edge_model m;
};

struct StretchRow {
  const char* name;
  tulk::node_id cur, tgt;
  tulk::node_id on;  // an inner node of the expected edge; 0: no stretch
};

TEST_F(Positions, StretchBetweenTwoPositions) {
  const StretchRow rows[] = {
      {"two inner nodes", 2, 3, 2},
      {"two inner nodes, backwards", 3, 2, 2},
      {"inner node and its edge's end", 2, 4, 2},
      {"end vertex and an inner node", 1, 3, 2},
      {"inner nodes of two edges", 2, 8, 0},
      {"vertices joined by two edges", 1, 4, 0},
      {"vertices joined by one edge", 5, 9, 8},
      {"vertex not an end of the edge", 2, 5, 0},
      {"no target", 2, 0, 0},
      {"no current position", 0, 3, 0},
  };
  for (const auto& row : rows) {
    const Position cur = at(row.cur), tgt = at(row.tgt);
    const sub_edge got = [&] {
      auto r = m.lock_read();
      return tulk::fix::get_sub_edge(cur, tgt, r);
    }();
    if (row.on == 0) {
      EXPECT_EQ(got, sub_edge{}) << row.name;
      continue;
    }
    const std::uint32_t e = edge_of(row.on);
    // The order of current and target is kept, not sorted: on 1-2-3-4, going from 2 to 3 expects
    // indices 1 and 2, and going back expects 2 and 1.
    EXPECT_EQ(got, (sub_edge{e, index_on(e, row.cur), index_on(e, row.tgt)})) << row.name;
  }
  // Two vertices joined by the single edge 4-5 (no inner node).
  auto r = m.lock_read();
  const sub_edge got = tulk::fix::get_sub_edge(at(4), at(5), r);
  // With no inner node, edge_of cannot name the expected edge, so the indices are turned back into
  // node ids instead. A zero edge has to stop the test before the lookup.
  ASSERT_NE(got.edge, 0u);
  const auto& nodes = r._edges.at(got.edge).nodes;
  EXPECT_EQ(nodes.at(got.cur_index), 4u);
  EXPECT_EQ(nodes.at(got.tgt_index), 5u);
}

TEST_F(Positions, FixesAfterAnOwnCommit) {
  // These coordinates belong to no node of the model, so a position that was kept cannot be
  // mistaken for one read from the model.
  const Position old{0, 77, 88, 99, 1};
  const Position off_graph{0, old.x, old.y, old.z, 1};
  struct Row {
    const char* name;
    FixPos fix;
    tulk::node_id first;
    Position want;
  };
  // For a new node the id is first + value: 2 + 1 gives node 3, while 2 + 100 gives 102, which the
  // model lacks, so the old coordinates stay without a place on the graph. The fix_node rows use
  // the value alone as the id.
  const Row rows[] = {
      {"keep", {FixPos::fix_keep, 5}, 1, old},
      {"new node: first + value", {FixPos::fix_new_node, 1}, 2, at(3)},
      {"new node the model lacks", {FixPos::fix_new_node, 100}, 2, off_graph},
      {"existing node, a vertex", {FixPos::fix_node, 5}, 0, at(5)},
      {"existing node 0", {FixPos::fix_node, 0}, 0, Position{}},
      {"clear", {FixPos::fix_clear, 3}, 0, Position{}},
      {"unknown kind", {7, 3}, 0, Position{}},
  };
  auto r = m.lock_read();
  for (const auto& row : rows) {
    const Position got = tulk::fix::fix_pos(old, row.fix, r, row.first);
    EXPECT_EQ(got.position, row.want.position) << row.name;
    EXPECT_EQ(got.x, row.want.x) << row.name;
    EXPECT_EQ(got.flags, row.want.flags) << row.name;
  }
}

TEST_F(Positions, AnchorsFollowTheirNodeAndNodeAtReadsTheEdge) {
  const Position three = at(3);
  auto r = m.lock_read();
  const tulk::anchor_id a = tulk::fix::anchor_of(m, three, r);
  EXPECT_EQ(a.link.node, 3u);
  // The starting position is off the graph, so a match with node 3 can only come from the anchor.
  const Position back = tulk::fix::fix_pos(Position{0, 1, 2, 3, 1}, a, r);
  EXPECT_EQ(back.position, three.position);
  EXPECT_EQ(tulk::fix::node_at(three, r), 3u);
  EXPECT_EQ(tulk::fix::node_at(at(5), r), 5u);
  EXPECT_EQ(tulk::fix::node_at(Position{}, r), 0u);
  // An edge the model lacks names no node and has no anchor.
  const Position gone{tulk::edge_model::position::on_edge(999, 1).value(), 0, 0, 0, 1};
  EXPECT_EQ(tulk::fix::node_at(gone, r), 0u);
  EXPECT_EQ(tulk::fix::anchor_of(m, gone, r), tulk::anchor_id{});
}

}  // namespace
