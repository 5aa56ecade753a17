// Delete's node lists: from a selection (the counting walk) and from a
// stretch of one edge, with the properties of the removed nodes. Each list
// is then committed into the model, which must take it and lose exactly
// the removed nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fix/delete-list.hh"
#include "forest-gen.hh"
#include "search-testing.hh"

namespace {

using namespace search_testing;
using tulk::fix::delete_list;
using tulk::fix::Position;
using props_t = std::vector<std::pair<node_id, std::string>>;

// The iterator-pair constructor converts each integer to a node_id; order, repeats and zeros stay
// as written, and the expected lists depend on all three.
std::vector<node_id> idv(std::initializer_list<std::uint32_t> l) { return {l.begin(), l.end()}; }

// The list commits, and afterwards the model holds every node it held but
// the removed ones.
void expect_commits(edge_model& m, const delete_list& l, const props_t& props) {
  // Ids are copied out under a read view that closes before the updater is made, so the later
  // comparison does not depend on the changed model.
  std::vector<node_id> before;
  {
    auto r = m.lock_read();
    for (const auto& [n, p] : r._nodes) before.push_back(n);
  }
  {
    edge_model::updater up(m);
    // The delta is built from copies, so l and props stay usable for the checks below. An ASSERT
    // here leaves only this helper, so callers that must stop have to test HasFailure themselves.
    ASSERT_TRUE(m.load(0, tulk::delta<tulk::del_patch_>{props, l.nodes})) << "the model refuses the list";
    ASSERT_TRUE(up.apply());
  }
  auto r = m.lock_read();
  for (const node_id n : before) {
    // Only membership in removed decides. Nodes that appear in l.nodes merely as the kept ends of
    // a run must still be in the model.
    const bool gone = std::find(l.removed.begin(), l.removed.end(), n) != l.removed.end();
    EXPECT_EQ(r._nodes.contains(n), !gone) << n;
  }
  for (const auto& [n, key] : props) EXPECT_FALSE(r._props.contains({n, key}));
}

// The expected nodes and props are compared in order, while selected may hold ids in any order,
// repeated, or absent from the model.
struct selection_case {
  const char* name;
  snapshot model;
  std::vector<std::uint32_t> selected;
  std::vector<node_id> nodes;
  props_t props;
  bool lone = false;  // an isolated node 20 with "root=lone"
};

// 1 - 2 - 3 - 4 - 5, props on 3 and 4.
snapshot chain5() {
  return {{run(ids_from(1, 5), {0, 0, 0}, {40, 0, 0})}, {{3, "state=end"}, {3, "error=x"}, {4, "error=y"}}};
}
// Root vertex 10 as the left end of 10-11-12 and the right end of 13-14-10.
snapshot rooted_two_edges() {
  return {{run({10, 11, 12}, {0, 0, 0}, {20, 0, 0}), run({13, 14, 10}, {0, 20, 0}, {0, 0, 0})}, {{10, "root=n"}}};
}

const std::vector<selection_case>& selection_cases() {
  // A zero separates runs. A run's end is kept when written once and removed when doubled:
  // selecting 3 gives 2, 3, 4, which keeps 2 and 4, while selecting 1 and 2 gives 1, 1, 2, 3,
  // which removes the terminal 1. Vertex 10 is doubled in just one of its two runs, and that is
  // enough to remove it. An isolated node forms a run of its own and goes although it stands once.
  static const std::vector<selection_case> all = {
      {"inner_node", chain5(), {3}, idv({2, 3, 4}), {{3, "error"}, {3, "state"}}},
      {"terminal_with_neighbour", chain5(), {1, 2}, idv({1, 1, 2, 3}), {}},
      {"neighbours_in_any_order", chain5(), {3, 2}, idv({1, 2, 3, 4}), {{3, "error"}, {3, "state"}}},
      {"node_listed_twice", chain5(), {3, 3}, idv({2, 3, 4}), {{3, "error"}, {3, "state"}}},
      {"vertex_with_two_edges", rooted_two_edges(), {10}, idv({10, 11, 0, 14, 10, 10}), {{10, "root"}}},
      {"whole_chain", chain5(), {1, 2, 3, 4, 5}, idv({1, 1, 2, 3, 4, 5, 5}),
       {{3, "error"}, {3, "state"}, {4, "error"}}},
      {"isolated_node", chain5(), {20}, idv({20}), {{20, "root"}}, true},
      {"isolated_node_then_others",
       chain5(),
       {20, 3},
       idv({20, 0, 2, 3, 4}),
       {{3, "error"}, {3, "state"}, {20, "root"}},
       true},
      {"stale_node_skipped", chain5(), {999, 3}, idv({2, 3, 4}), {{3, "error"}, {3, "state"}}},
  };
  return all;
}

class DeleteSelection : public ::testing::TestWithParam<selection_case> {};

TEST_P(DeleteSelection, ListPropsAndCommit) {
  const auto& c = GetParam();
  edge_model m;
  build(m, c.model);
  // Node 20 has no edge, so it comes from a commit with an empty link and 20 as the id of the new
  // node.
  if (c.lone) {
    edge_model::updater up(m);
    ASSERT_TRUE(m.load(20, tulk::delta<tulk::add_prop_>{{0, 0}, node_attr(5, 5, 5), "root=lone"}));
    ASSERT_TRUE(up.apply());
  }
  // These attributes differ from the stored points (node 3 lies at 20, 0, 0), so the expected
  // results follow from the ids alone.
  std::vector<std::pair<node_id, node_attr>> sel;
  for (auto n : c.selected) sel.emplace_back(n, node_attr(1, 2, 3));
  delete_list l;
  props_t props;
  {
    auto r = m.lock_read();
    l = tulk::fix::delete_list_of_selection(r, sel);
    // Takes the removed nodes rather than the run list, so properties of kept neighbours stay out:
    // with 3 selected, the error on 4 is not listed. The result is ordered by node, then key.
    props = tulk::fix::delete_props(r, l.removed);
  }
  EXPECT_EQ(l.nodes, c.nodes);
  EXPECT_EQ(props, c.props);
  expect_commits(m, l, props);
}

// The case name becomes part of the test name, so it has to be unique within the table and limited
// to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DeleteSelection, ::testing::ValuesIn(selection_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct stretch_case {
  const char* name;
  std::uint32_t cur, tgt;
  std::vector<node_id> nodes;
  props_t props;
};

// The list runs from cur to tgt, and the same doubling marks a terminal that goes. From 4 to 8 it
// is 4, 10, 5, 8, 8: 4 stays, and 10, 5 and 8 are removed. Id 10 lies between 4 and 5 on the path,
// so path order and the id order of the props differ.
const std::vector<stretch_case>& stretch_cases() {
  // 1 - 2 - 3 (a branch vertex) - 4 - 10 - 5 - 8, and 3 - 6 - 7.
  static const std::vector<stretch_case> all = {
      {"terminal_to_inner", 1, 2, idv({1, 1, 2}), {{1, "state"}}},
      {"inner_to_terminal", 4, 8, idv({4, 10, 5, 8, 8}), {{5, "error"}, {8, "state"}, {10, "error"}, {10, "state"}}},
      {"inner_to_inner_only_inner_props", 4, 5, idv({4, 10, 5}), {{10, "error"}, {10, "state"}}},
      {"backwards", 5, 4, idv({5, 10, 4}), {{10, "error"}, {10, "state"}}},
      {"branch_vertex_kept", 3, 5, idv({3, 4, 10, 5}), {{4, "error"}, {10, "error"}, {10, "state"}}},
      {"terminal_to_branch_vertex", 7, 3, idv({7, 7, 6, 3}), {}},
  };
  return all;
}

class DeleteStretch : public ::testing::TestWithParam<stretch_case> {};

TEST_P(DeleteStretch, ListPropsAndCommit) {
  const auto& c = GetParam();
  edge_model m;
  build(m, {{run({1, 2, 3}, {0, 0, 0}, {20, 0, 0}), run({3, 4, 10, 5, 8}, {20, 0, 0}, {60, 0, 0}),
             run({3, 6, 7}, {20, 0, 0}, {20, 20, 0})},
            {{4, "error=a"}, {10, "error=b"}, {10, "state=end"}, {5, "error=c"}, {1, "state=x"}, {8, "state=y"}}});
  delete_list l;
  props_t props;
  {
    auto r = m.lock_read();
    const Position cur = Position::at(r._nodes.at(c.cur), point_of(r, c.cur));
    const Position tgt = Position::at(r._nodes.at(c.tgt), point_of(r, c.tgt));
    // The edge both lie on and their indices on it.
    const std::uint32_t e = cur.graph_pos().edge   ? cur.graph_pos().edge
                            : tgt.graph_pos().edge ? tgt.graph_pos().edge
                                                   : edge_at(r, c.cur, c.tgt);
    const auto& edg = r._edges.at(e);
    auto index_of = [&](node_id n) {
      // Searched by id because a vertex position carries no index and the stored edge may run in
      // either direction.
      return static_cast<std::uint32_t>(std::find(edg.nodes.begin(), edg.nodes.end(), n) - edg.nodes.begin());
    };
    l = tulk::fix::delete_list_of_stretch(r, {e, index_of(c.cur), index_of(c.tgt)}, cur, tgt);
    props = tulk::fix::delete_props(r, l.removed);
  }
  EXPECT_EQ(l.nodes, c.nodes);
  EXPECT_EQ(props, c.props);
  expect_commits(m, l, props);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteStretch, ::testing::ValuesIn(stretch_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Random selections on random forests: the model takes every list and
// loses exactly the selected nodes, whatever the order and the branching.
TEST(DeleteSelectionSweep, RandomForestsAndSelections) {
  // Odd seeds select about one node in five, giving scattered runs; even seeds about one in two,
  // giving long and branching ones.
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    edge_model m;
    ASSERT_EQ(load(m, graph_testing::forest({.nodes = 400, .seed = seed, .tree_per_mille = 20, .branch_percent = 30})),
              1u);
    std::vector<std::pair<node_id, node_attr>> sel;
    std::uint64_t h = seed;
    for (std::uint32_t n = 1; n <= 400; ++n) {
      h = h * 6364136223846793005ull + 1442695040888963407ull;
      // The high bits are used because the low bits of such a generator repeat with short periods.
      if ((h >> 33) % (seed % 2 ? 5 : 2) == 0) sel.emplace_back(n, node_attr{});
    }
    // A shuffled order groups the links into other runs.
    for (std::size_t i = sel.size(); i > 1; --i) {
      h = h * 6364136223846793005ull + 1442695040888963407ull;
      std::swap(sel[i - 1], sel[(h >> 33) % i]);
    }
    delete_list l;
    props_t props;
    {
      auto r = m.lock_read();
      l = tulk::fix::delete_list_of_selection(r, sel);
      props = tulk::fix::delete_props(r, l.removed);
    }
    // Ids 1 to 400 are each drawn at most once and exist in the forest, so a differing count means
    // a node was dropped or counted twice.
    EXPECT_EQ(l.removed.size(), sel.size()) << seed;
    expect_commits(m, l, props);
    // Stops at the first failing seed and names it, since the messages from the helper do not.
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << seed;
      return;
    }
  }
}

TEST(DeleteStretchNone, OneNodeOrMissingEdgeGivesNothing) {
  edge_model m;
  build(m, chain5());
  auto r = m.lock_read();
  const Position p = Position::at(r._nodes.at(3), point_of(r, 3));
  // Node 3 is the middle of five, so its index is 2 whichever way the edge runs. Equal indices, or
  // an edge id the model lacks, must yield an empty list.
  const std::uint32_t e = p.graph_pos().edge;
  EXPECT_TRUE(tulk::fix::delete_list_of_stretch(r, {e, 2, 2}, p, p).nodes.empty());
  EXPECT_TRUE(tulk::fix::delete_list_of_stretch(r, {e + 100, 1, 2}, p, p).nodes.empty());
}

}  // namespace
