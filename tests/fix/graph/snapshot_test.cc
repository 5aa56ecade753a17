// Loading snapshots: what init builds, and snapshots that do not form a
// model, which are refused without stopping the program.
#include <gtest/gtest.h>

#include <stdexcept>

#include "forest-gen.hh"
#include "graph-testing.hh"
#include "testutil/model-random.hh"

namespace {

using namespace graph_testing;
using tulk::model_state;

TEST(GraphInit, BuildsVerticesEdgesPropsAndLogs) {
  edge_model m;
  ASSERT_EQ(load(m, {9, {chain({4}), chain({1, 2, 3}), chain({3, 5}), chain({3, 6, 7})}, {"note"},
                     {{4, "name=x"}, {6, "root=n"}}}),
            9u);
  expect_consistent(m);
  auto r = m.lock_read();
  EXPECT_TRUE(r._vertices.at(4).edges.empty());  // a one-node edge is a vertex alone
  EXPECT_EQ(r._vertices.at(3).edges.size(), 3u);  // edges that reuse a staged vertex join it
  EXPECT_EQ(r._nodes.at(6), position::of_vertex(6));  // the root's edge was split there
  EXPECT_EQ(r._vertices.at(7).root, 6u);
  EXPECT_EQ(r._logs, std::vector<std::string>{"note"});
  EXPECT_EQ(r._props.find({4, "name"})->second, "x");
  EXPECT_EQ(r._edges.size(), 4u);
}

TEST(GraphInit, ACountOfZeroLooksLikeARefusal) {
  edge_model m;
  EXPECT_EQ(load(m, {0, {chain({1, 2})}, {}, {}}), 0u);
}

TEST(GraphInit, UndecodableBytesThrow) {
  edge_model m;
  edge_model::loader ld(m);
  std::stringbuf sb(std::string("\x05\xff\xff\xff\xff\xff\xff", 7));
  try {
    ld.init(sb);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "model state file load err");
  }
}

// Each snapshot decodes but does not form a model: init gives 0 and the
// model stays empty once the updater has ended.
TEST(GraphInit, HostileSnapshotsAreRefused) {
  model_state::edge empty_edge;
  model_state::edge short_points = chain({1, 2, 3});
  short_points.points.pop_back();
  struct hostile {
    const char* name;
    model_state st;
  };
  const std::vector<hostile> cases = {
      {"edge without nodes", {1, {empty_edge}, {}, {}}},
      {"edge closing on itself", {1, {chain({1, 2, 1})}, {}, {}}},
      {"two-node loop", {1, {chain({1, 1})}, {}, {}}},
      {"node 0 alone", {1, {chain({0})}, {}, {}}},
      {"node 0 inside", {1, {chain({1, 0, 2})}, {}, {}}},
      {"node 0 at an end", {1, {chain({0, 2})}, {}, {}}},
      {"empty prop", {1, {chain({1, 2})}, {}, {{1, ""}}}},
      {"key starting =", {1, {chain({1, 2})}, {}, {{1, "=x"}}}},
      {"prop on node 0", {1, {chain({1, 2})}, {}, {{0, "a=b"}}}},
      {"prop on an unknown node", {1, {chain({1, 2})}, {}, {{9, "a=b"}}}},
      {"root on an unknown node", {1, {chain({1, 2})}, {}, {{9, "root=x"}}}},
      {"the same prop twice", {1, {chain({1, 2})}, {}, {{1, "a=1"}, {1, "a=2"}}}},
      {"empty log", {1, {chain({1, 2})}, {""}, {}}},
      {"log starting =", {1, {chain({1, 2})}, {"=x"}, {}}},
      {"a node in two edges", {1, {chain({1, 2, 3}), chain({4, 2, 5})}, {}, {}}},
      {"an edge ending inside another", {1, {chain({1, 2, 3}), chain({2, 4})}, {}, {}}},
      {"an interior node that is a vertex", {1, {chain({1, 2}), chain({3, 1, 4})}, {}, {}}},
      {"a vertex alone twice", {1, {chain({5}), chain({5})}, {}, {}}},
      {"a repeated interior node", {1, {chain({1, 2, 3, 2, 4})}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edge_model m;
    EXPECT_EQ(load(m, c.st), 0u);
    EXPECT_TRUE(empty(m.lock_read()));
    EXPECT_TRUE(PRIV::of(m)._nodes_d.empty());
  }
  // The decoder already refuses points that do not match the nodes.
  edge_model m;
  EXPECT_THROW(load(m, {1, {short_points}, {}, {}}), std::runtime_error);
}

// Random snapshots that decode: whatever init makes of them, nothing
// stops, and an accepted one commits into a consistent model.
TEST(GraphInit, RandomSnapshotsNeverStopTheProgram) {
  tulk_test::model_random rnd(2026);
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    auto st = rnd.make<model_state>();
    if (i % 3 == 0)  // small ids, so that edges meet
      for (auto& e : st.edges)
        for (auto& n : e.nodes) n = 1 + static_cast<std::uint32_t>(n) % 50;
    edge_model m;
    const std::uint32_t n = load(m, st);
    if (n) {
      ++accepted;
      expect_consistent(m);
    } else {
      EXPECT_TRUE(empty(m.lock_read()));
    }
  }
  EXPECT_GT(accepted, 0);
}

TEST(GraphInit, ALargeForestLoadsConsistently) {
  const auto st = forest({.nodes = 20000, .seed = 3});
  edge_model m;
  ASSERT_EQ(load(m, st), 1u);
  expect_consistent(m);
  auto r = m.lock_read();
  EXPECT_EQ(r._nodes.size(), 20000u);
  for (const auto& [id, v] : r._vertices) EXPECT_NE(v.root, 0u) << id;
}

}  // namespace
