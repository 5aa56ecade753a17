// The window's description of the current and the target position, on a
// small committed model: between two nodes, on an inner node, on a vertex
// with its annotations, and off the graph.
#include <gtest/gtest.h>

#include <sstream>

#include "corelib/streambuf.hh"
#include "fix/session-impl.hh"
#include "testutil/mem-file-text.hh"

namespace {

using tulk::fix::Position;
using tulk::fix::session_PRIV::description;

tulk::node_attr pt(double x, double y, double z, double r = 1.5, int type = 3) { return {x, y, z, r, type}; }

// Vertex 12 joins three edges: 12-6-7-8-9-1, 12-20 and 12-21; node 12
// carries the annotation k=v, node 7 the proofread mark and note=n.
class Description : public ::testing::Test {
 protected:
  void SetUp() override {
    tulk::model_state st;
    st.commit_num = 3;
    tulk::node_attr seven = pt(7, 0, 0);
    seven.misc |= tulk::misc_examined;
    st.edges.push_back({{12, 6, 7, 8, 9, 1}, {pt(12, 1, 2), pt(6, 0, 0), seven, pt(8, 0, 0), pt(9, 0, 0), pt(1, 0, 0)}});
    st.edges.push_back({{12, 20}, {pt(12, 1, 2), pt(20, 0, 0)}});
    st.edges.push_back({{12, 21}, {pt(12, 1, 2), pt(21, 0, 0)}});
    st.props = {{12, "k=v"}, {7, "note=n"}};
    std::stringbuf sb;
    ASSERT_TRUE(st.save(sb));
    {
      tulk::edge_model::loader ld(m);
      const auto in = tulk::make_streambuf(tulk_test::file_of(std::move(sb).str()));
      ASSERT_EQ(ld.init(*in), 3u);
    }
    tulk::edge_model::updater up(m);
    ASSERT_TRUE(up.apply());
  }
  // The position of node n, with the fraction f when it lies on an edge.
  Position at_node(tulk::node_id n, std::uint32_t f = 0) {
    auto r = m.lock_read();
    auto p = r._nodes.at(n);
    const tulk::node_attr a = p.edge ? r._edges.at(p.edge).points.at(p.index()) : r._vertices.at(p.vertex).attr;
    if (p.edge) p = tulk::edge_model::position::on_edge(p.edge, p.index(), f);
    return Position::at(p, a);
  }
  std::string text(const Position& cur, const Position& tgt) {
    auto r = m.lock_read();
    return description(cur, tgt, r);
  }
  // "[node:L]---[node:R]" of the edge holding node n.
  std::string ends_of(tulk::node_id n) {
    auto r = m.lock_read();
    const auto& e = r._edges.at(r._nodes.at(n).edge);
    return "[node:" + std::to_string(std::uint32_t{e.left}) + "]---[node:" + std::to_string(std::uint32_t{e.right}) + "]";
  }
  std::uint32_t index_of(tulk::node_id n) { return m.lock_read()._nodes.at(n).index(); }
  std::size_t length_of(tulk::node_id n) {
    auto r = m.lock_read();
    return r._edges.at(r._nodes.at(n).edge).nodes.size();
  }
  // The node after n along its edge (the edge may run either way).
  std::uint32_t next_of(tulk::node_id n) {
    auto r = m.lock_read();
    const auto p = r._nodes.at(n);
    return r._edges.at(p.edge).nodes.at(p.index() + 1);
  }
  std::uint32_t prev_of(tulk::node_id n) {
    auto r = m.lock_read();
    const auto p = r._nodes.at(n);
    return r._edges.at(p.edge).nodes.at(p.index() - 1);
  }

  tulk::edge_model m;
};

std::string dist(const Position& a, const Position& b) {
  std::ostringstream os;
  os << a.point().dist_to(b.point());
  return os.str();
}

TEST_F(Description, BetweenNodesToAVertexWithItsAnnotation) {
  const Position cur = at_node(7, 64), tgt = at_node(12);
  EXPECT_EQ(text(cur, tgt), "[node:7]-[node:" + std::to_string(next_of(7)) + "]\ndist: " + dist(cur, tgt) +
                                "\n[node:12]\n(12,1,2)(t:3,r:1.5) *3\nk=v");
}

TEST_F(Description, OnAnInnerNodeWithTheProofreadMark) {
  const Position cur = at_node(12), tgt = at_node(7);
  EXPECT_EQ(text(cur, tgt), "[node:12]\ndist: 5.47723\n[node:" + std::to_string(prev_of(7)) + "]-[node:7]-[" +
                                std::to_string(next_of(7)) + "]\n(lattr)-(7,0,0)(t:3,r:1.5,pr)-(lattr)\n" +
                                ends_of(7) + " " + std::to_string(index_of(7)) + "/" + std::to_string(length_of(7)) +
                                "\nnote=n");
}

TEST_F(Description, BetweenNodesAsTarget) {
  const Position tgt = at_node(7, 32);
  EXPECT_EQ(text({}, tgt), "\ndist: " + dist({}, tgt) + "\n[node:7]-(lattr)-[node:" + std::to_string(next_of(7)) +
                               "]\n" + ends_of(7) + " " + std::to_string(index_of(7)) + "/" +
                               std::to_string(length_of(7)) + "+32\n");
  EXPECT_EQ(text(at_node(7), {}), "-[node:7]-");
}

TEST_F(Description, OffTheGraphAndEmpty) {
  const Position off{0, 2048, 0, 1024, 1};
  EXPECT_EQ(text(off, off), "[]\ndist: 0\n[]\n(2,0,1)");
  EXPECT_EQ(text({}, {}), "");
}

}  // namespace
