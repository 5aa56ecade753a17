// A GET.MODEL snapshot from the real tulk-vovoro on loopback TLS loads into
// the graph model: a chain, a branch off it and a root on an interior node.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "graph-testing.hh"
#include "server-fixture.hh"

namespace {

using namespace server_testing;
using namespace graph_testing;

using edge = tulk::delta<tulk::add_edge_>;
using prop = tulk::delta<tulk::add_prop_>;

tulk::node_attr at(double x, double y) { return pt(x, y, 0, 3); }

class GraphServerSnapshot : public ::testing::Test {
 protected:
  void SetUp() override { srv.write_tables({{"ann", 2, "annpw"}}, {{"brain", 1}}); }

  // A logged-in client that has selected the repository once it is loaded.
  std::unique_ptr<client> open() {
    auto c = std::make_unique<client>(srv.port);
    c->login("ann", "annpw");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!c->outcome(c->api.select(c->end, "brain")).has_value()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("repository not loaded");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return c;
  }

  // The snapshot once the server has made one ("NO Not found." before).
  static tulk::mem_file model_of(client& c) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto r = c.outcome(c.api.get_model(c.end));
      if (r.has_value() && r.get().file.length() > 0) return std::move(r).get().file;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no snapshot");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  server_fixture srv;
};

TEST_F(GraphServerSnapshot, ChainBranchAndInteriorRootLoad) {
  srv.start();
  {
    auto c = open();
    // Nodes 1-2-3-4; 5-6 branch off 2; node 3 becomes a neuron root.
    ASSERT_EQ(c->commit(edge{{}, {}, {at(0, 0), at(1, 0), at(2, 0), at(3, 0)}}).nid0, 1u);
    ASSERT_EQ(c->commit(edge{{2, 0}, {}, {{}, at(1, 1), at(1, 2)}}).nid0, 5u);
    ASSERT_NE(c->commit(prop{{3, 0}, {}, "root=cell"}).nid0, 0u);
  }
  ASSERT_EQ(srv.stop(), 0);
  srv.start();  // the snapshot is made when the repository loads
  auto c = open();
  const tulk::mem_file snapshot = model_of(*c);

  edge_model m;
  ASSERT_EQ(load_bytes(m, bytes_of(snapshot)), 3u);
  expect_consistent(m);
  auto r = m.lock_read();
  EXPECT_EQ(r._nodes.size(), 6u);
  ASSERT_EQ(r._vertices.size(), 5u);
  for (node_id v : {1, 2, 3, 4, 6}) EXPECT_TRUE(r._vertices.contains(v)) << v;
  EXPECT_EQ(r._vertices.at(2).edges.size(), 3u);
  EXPECT_EQ(r._vertices.at(3).edges.size(), 2u);  // kept: it is a root
  ASSERT_EQ(r._edges.size(), 4u);
  EXPECT_EQ(ids_from(r._edges.at(edge_at(r, 5)), 2), (std::vector<std::uint32_t>{2, 5, 6}));
  EXPECT_NE(edge_at(r, 1, 2), 0u);
  EXPECT_NE(edge_at(r, 2, 3), 0u);
  EXPECT_NE(edge_at(r, 3, 4), 0u);
  EXPECT_EQ(r._vertices.at(1).attr, at(0, 0));
  EXPECT_EQ(r._props.find({3, "root"})->second, "cell");
  for (const auto& [id, v] : r._vertices) EXPECT_EQ(v.root, 3u) << id;
  c.reset();
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
