// The next-error and next-node searches on snapshot fixtures: S4, then
// tables of which pass decides.
#include <gtest/gtest.h>

#include "fix/graph/graph-search.hh"
#include "search-testing.hh"

namespace {

using namespace search_testing;

// Edge 1-2-3-4, "state=end" on 4, an open error on 2.
TEST(SearchNextError, S4FromEitherSideOfTheError) {
  edge_model m;
  build(m, {{chain({1, 2, 3, 4})}, {{4, "state=end"}, {2, "error="}}});
  auto r = m.lock_read();
  // Node 2 is one step from either start, so both runs must give the same node and the same trace.
  for (node_id from : {node_id{1}, node_id{3}}) {
    node_id got = 0;
    const std::string trace = stderr_of([&] { got = tulk::find_next_error(r, from, point_of(r, from)); });
    EXPECT_EQ(got, node_id{2}) << from;
    // A trace line holds rank, distance and node: rank 0, one step, node 2. The whole text is
    // compared, so the finished end on 4 must not add a line.
    EXPECT_EQ(trace, "0 1.000000 @2\n") << from;
  }
}

// Three structures along x: neuron A (root 1, edge 1-101..109-2 at y 0),
// neuron B (root 50, edge 50-151..159-51 at y 1) and unrooted C (80-181..
// 189-81 at y -3). `seen` patterns give their examined nodes.
snapshot three(std::string_view a, std::string_view b, std::string_view c,
               std::vector<std::pair<std::uint32_t, std::string>> props) {
  // The roots are added here, so a case never lists them, and C stays unrooted. In a pattern,
  // characters 0 and 10 are the two ends and 1 to 9 the inner nodes: x.xxxxxxxxx for B leaves only
  // 151 unexamined.
  props.emplace_back(1, "root=A");
  props.emplace_back(50, "root=B");
  // Eleven nodes over ten units lie one unit apart, so steps along an edge equal x: 105 is at (5,
  // 0, 0), 155 at (5, 1, 0) and 185 at (5, -3, 0).
  return {{run(between(1, 101, 9, 2), {0, 0, 0}, {10, 0, 0}, a), run(between(50, 151, 9, 51), {0, 1, 0}, {10, 1, 0}, b),
           run(between(80, 181, 9, 81), {0, -3, 0}, {10, -3, 0}, c)},
          std::move(props)};
}

// Two ends and nine inner nodes. run() takes nodes past the end of the pattern as unexamined, so a
// shorter string would leave open work behind.
const std::string done = all_seen(11);
// Every end of a structure carries a state.
const std::vector<std::pair<std::uint32_t, std::string>> ends_done = {
    {1, "state=end"}, {2, "state=end"}, {50, "state=end"}, {51, "state=end"}, {80, "state=end"}, {81, "state=end"}};

// Works on a copy, so the shared list stays as it is. A case that needs an end open or in another
// state passes its own full list instead.
std::vector<std::pair<std::uint32_t, std::string>> with(std::vector<std::pair<std::uint32_t, std::string>> more) {
  auto v = ends_done;
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

struct search_case {
  const char* name;
  snapshot model;
  // 0 stands for no current node. Otherwise the point in `at` has to be kept equal to this node's
  // place by hand, as run_cases does not look it up.
  node_id cur;
  std::array<double, 3> at;  // the current point
  node_id want;
};

// The pointer type picks the three-argument form of find_next_node, which also has a six-argument
// one. A want of 0 means that the search must find nothing.
void run_cases(const std::vector<search_case>& cases, node_id (*search)(const edge_model::view&, node_id,
                                                                        const node_attr&)) {
  for (const search_case& c : cases) {
    edge_model m;
    build(m, c.model);
    auto r = m.lock_read();
    node_id got = 0;
    const std::string trace = stderr_of([&] { got = search(r, c.cur, pt(c.at[0], c.at[1], c.at[2])); });
    EXPECT_EQ(got, c.want) << c.name << "\n" << trace;
  }
}

// The cases fix an order: open errors of rooted neurons come first, even off the current edge,
// then deferred work there, and only then structures without root. In the third case the current
// point lies exactly on the open error 185, yet 105 wins because C has no root.
TEST(SearchNextError, WhichClassAndPassDecides) {
  // With current node 0 the straight distance decides: from (5, 1.2, 0) node 155 is 0.2 away and
  // 105 is 1.2 away. A raise on node 2 marks all of neuron A, so from (5, 1, 0) the search passes
  // over 155 at distance 0 and takes 105.
  run_cases(
      {
          {"an open error 50 steps along beats a deferred one here",
           {{run(between(1, 101, 49, 2), {0, 0, 0}, {50, 0, 0}), run({1, 3}, {0, 0, 0}, {0, 5, 0})},
            {{2, "error="}, {1, "error=deferred"}}},
           1, {0, 0, 0}, 2},
          {"an open error in another neuron beats a deferred one on the current edge",
           three(done, done, done, with({{105, "error=deferred"}, {155, "error="}})), 101, {1, 0, 0}, 155},
          {"deferred work in a rooted neuron beats an open error without root",
           three(done, done, done, with({{105, "error=deferred"}, {185, "error="}})), 0, {5, -3, 0}, 105},
          {"an unfinished end state counts as deferred work",
           three(done, done, done, {{1, "state=end"}, {2, "state=Bad end"}}), 1, {0, 0, 0}, 2},
          {"current node 0: the nearest open error of a rooted neuron",
           three(done, done, done, with({{105, "error="}, {155, "error="}})), 0, {5, 1.2, 0}, 155},
          {"resolved errors and finished ends are never returned",
           three(done, done, done,
                 with({{101, "error=fixed"}, {102, "error=wontfix"}, {103, "error=redundant"}, {104, "error=invalid"}})),
           1, {0, 0, 0}, 0},
          {"keys beginning with . are ignored", three(done, done, done, with({{105, ".error="}})), 1, {0, 0, 0}, 0},
          {"while a neuron is raised the rooted pass keeps to it",
           three(done, done, done, with({{105, "error="}, {155, "error="}, {2, "raise="}})), 0, {5, 1, 0}, 105},
          {"without a raise the same fixture finds the nearer one",
           three(done, done, done, with({{105, "error="}, {155, "error="}})), 0, {5, 1, 0}, 155},
          {"a raise does not limit what is connected", three(done, done, done, with({{155, "error="}, {2, "raise="}})),
           151, {1, 1, 0}, 155},
      },
      tulk::find_next_error);
}

TEST(SearchNextError, AnErrorBeatsAStateOnTheSameNode) {
  edge_model m;
  build(m, three(done, done, done, with({{105, "state=Uncertain branch"}, {105, "error="}})));
  auto r = m.lock_read();
  node_id got = 0;
  const std::string trace = stderr_of([&] { got = tulk::find_next_error(r, 1, point_of(r, 1)); });
  EXPECT_EQ(got, node_id{105});
  // Five steps from node 1 to 105, and one line only: the unfinished state on the same node must
  // not show up as a second candidate.
  EXPECT_EQ(trace, "0 5.000000 @105\n");
}

TEST(SearchNextError, AnAnnotationOfADeletedNodeIsSkipped) {
  edge_model m;
  build(m, three(done, done, done, with({{105, "error="}})));
  {
    // A delete that leaves the node's property behind.
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    // A vertex has two entries, its record and the position that leads to it, so both are added
    // here and both are deleted below. The error has to be committed with them before the delete
    // can leave it behind.
    ASSERT_TRUE(p.add_vert(900, {pt(0, 50, 0), {}}) && p.add_node(900, position::of_vertex(900)));
    ASSERT_TRUE(p.stage_prop_add({900, "error"}, ""));
    ASSERT_TRUE(up.apply());
  }
  {
    edge_model::updater up(m);
    PRIV& p = PRIV::of(m);
    ASSERT_TRUE(p.del_vert(900) && p.del_node(900));
    ASSERT_TRUE(up.apply());
  }
  auto r = m.lock_read();
  // Checks the fixture: if the delete took the property along, the searches below would pass
  // without meeting a leftover.
  ASSERT_TRUE(r._props.contains({900, "error"}));
  // The search starts at the deleted node's own place. Were its error still counted, 900 would win
  // at distance 0 over 105, which is about 50 away.
  EXPECT_EQ(tulk::find_next_error(r, 0, pt(0, 50, 0)), node_id{105});
  EXPECT_EQ(tulk::find_next_node(r, 0, pt(0, 50, 0)), node_id{105});
}

// Work comes before annotations: connected, then rooted, then unrooted work. Hence the deferred
// 105 beats the open error 155 here, while find_next_error prefers the open one. In the second
// case 50 is returned although its state is finished, because it borders the unexamined 151.
TEST(SearchNextNode, WhichPassDecides) {
  run_cases(
      {
          {"an open end along the graph beats a nearer node of another neuron (A before C)",
           three(done, "x.xxxxxxxxx", done, {{1, "state=end"}, {50, "state=end"}, {51, "state=end"},
                                             {80, "state=end"}, {81, "state=end"}}),
           1, {0, 0, 0}, 2},
          {"current node 0: the nearest work of a rooted neuron (the frontier before 151 is 50)",
           three(done, "x.xxxxxxxxx", done, {{1, "state=end"}, {50, "state=end"}, {51, "state=end"},
                                             {80, "state=end"}, {81, "state=end"}}),
           0, {0, 1, 0}, 50},
          {"while a neuron is raised the rooted pass keeps to it",
           three(done, "x.xxxxxxxxx", done, {{1, "state=end"}, {50, "state=end"}, {51, "state=end"},
                                             {80, "state=end"}, {81, "state=end"}, {101, "raise="}}),
           0, {0, 1, 0}, 2},
          {"structures without root come last", three(done, done, "...........", {{1, "state=end"}, {2, "state=end"},
                                                                                  {50, "state=end"}, {51, "state=end"}}),
           1, {0, 0, 0}, 80},
          {"a deferred error connected (E) beats an open error elsewhere (G)",
           three(done, done, done, with({{105, "error=deferred"}, {155, "error="}})), 1, {0, 0, 0}, 105},
          {"annotations only when no work is in reach", three(done, done, "x..........", with({{105, "error="}})), 1,
           {0, 0, 0}, 80},
          {"nothing left", three(done, done, done, with({{105, ".todo="}, {104, "error=fixed"}})), 1, {0, 0, 0}, 0},
          {"the empty model", {}, 0, {0, 0, 0}, 0},
      },
      tulk::find_next_node);
}

// The six-argument form: an unrooted edge 1-2 with both ends open, node 1
// at x = 5 and node 2 at x = 7, in the box from 0 to 100.
TEST(SearchNextNode, TheBlockFilterAndTheSkipSet) {
  edge_model m;
  build(m, {{run({1, 2}, {5, 50, 50}, {7, 50, 50})}, {}});
  auto r = m.lock_read();
  // Lower corner first, then upper. With y and z at 50 only the lower x face matters: node 1 is 5
  // from it and filtered out, node 2 is 7 from it and kept.
  const std::array<double, 6> box = {0, 0, 0, 100, 100, 100};
  const node_attr here = pt(5, 50, 50);
  EXPECT_EQ(tulk::find_next_node(r, 0, here, false, {}, box), node_id{2});  // 5 inside is too near the face
  EXPECT_EQ(tulk::find_next_node(r, 0, here, false, {2}, box), node_id{0});
  // Moving the face to -10 puts node 1 15 units inside, and at distance 0 it beats node 2.
  EXPECT_EQ(tulk::find_next_node(r, 0, here, false, {}, {-10, 0, 0, 100, 100, 100}), node_id{1});
  // The current node may itself be the answer; only the skip set rules a node out by id.
  EXPECT_EQ(tulk::find_next_node(r, 1, here, false, {}, {-10, 0, 0, 100, 100, 100}), node_id{1});
}

TEST(SearchNextNode, SixArgumentsOpenErrorsComeFirstOnlyWhenAsked) {
  edge_model m;
  build(m, three(done, "x.xxxxxxxxx", done, with({{105, "error="}, {106, "error=deferred"}})));
  auto r = m.lock_read();
  const std::array<double, 6> box = {-100, -100, -100, 100, 100, 100};
  // The error sits on the current neuron; the work in B is a pass later.
  EXPECT_EQ(tulk::find_next_node(r, 1, pt(0, 0, 0), true, {}, box), node_id{105});
  // Unasked, the error waits behind unexamined work, and 50 borders the open node 151.
  EXPECT_EQ(tulk::find_next_node(r, 1, pt(0, 0, 0), false, {}, box), node_id{50});
  // With 105 skipped, the deferred 106 does not take its place as an open error, so the search
  // goes on to the work in B.
  EXPECT_EQ(tulk::find_next_node(r, 1, pt(0, 0, 0), true, {105}, box), node_id{50});
}

}  // namespace
