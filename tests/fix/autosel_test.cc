// The automatic selection on small graphs: where the target goes on the
// current edge, or which stretches become the selection, by examined
// flags, the close-up cube's box and the length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fix/autosel.hh"
#include "forest-gen.hh"
#include "search-testing.hh"

namespace {

using namespace search_testing;
using tulk::fix::boundary_checker;
using tulk::fix::node_selection;
using tulk::fix::Position;

// What one run did: nothing, a target node, or a selection.
struct outcome {
  std::optional<node_id> target;
  std::optional<std::vector<node_id>> selection;
  // Two nodes then joined by a committed two-node edge (a loop the
  // snapshot cannot hold).
  std::pair<node_id, node_id> join = {0, 0};
};

Position at_node(const edge_model::view& v, node_id n) { return Position::at(v._nodes.at(n), point_of(v, n)); }

// The node a target position names: a vertex or an edge's interior node.
node_id node_of(const edge_model::view& v, const Position& p) {
  const auto gp = p.graph_pos();
  return gp.edge == 0 ? node_id(gp.vertex) : v._edges.at(gp.edge).nodes.at(gp.index());
}

outcome run_autosel(edge_model& m, const Position& cur, double len, const boundary_checker& bc = {}) {
  auto r = m.lock_read();
  outcome o;
  int calls = 0;
  tulk::fix::sel_proofread_nodes(
      r, cur,
      [&](const Position& p) {
        ++calls;
        EXPECT_EQ(p.flags, 1u);
        const node_id n = node_of(r, p);
        EXPECT_EQ(p.point().ipos, point_of(r, n).ipos);
        o.target = n;
      },
      [&](node_selection&& sel) {
        ++calls;
        std::vector<node_id> ids;
        for (const auto& [n, a] : sel) {
          EXPECT_EQ(a.ipos, point_of(r, n).ipos) << n;
          ids.push_back(n);
        }
        o.selection = ids;
      },
      bc, len);
  EXPECT_LE(calls, 1);
  return o;
}

// A box from x = 0 to x_max (and wide in y and z) as the close-up cube.
boundary_checker box_to(std::uint32_t x_max) {
  tulk::affine_xform x;
  x.origin = {0, -100, -100};
  return boundary_checker(x, {0, 0, 0}, {x_max, 200, 200});
}

struct autosel_case {
  const char* name;
  std::vector<tulk::model_state::edge> edges;
  node_id current;
  double len;
  std::optional<std::uint32_t> cube_x;  // the close-up cube's extent in x
  std::optional<node_id> target;
  // The selection; its last entry is the vertex of a vertex procedure, the
  // others are compared as a set (their order follows the edge list). A
  // stretch on an edge that leaves the vertex holds at least its first
  // node, examined or not.
  std::optional<std::vector<node_id>> selection;
  // Two nodes then joined by a committed two-node edge (a loop the
  // snapshot cannot hold).
  std::pair<node_id, node_id> join = {0, 0};
};

// 1 .. 7 along x, 10 apart.
tulk::model_state::edge line7(std::string_view seen) { return run(ids_from(1, 7), {0, 0, 0}, {60, 0, 0}, seen); }

const std::vector<autosel_case>& cases() {
  static const std::vector<autosel_case> all = {
      {"A1_all_examined_no_change", {line7("..xxx..")}, 4, 100, {}, {}, {}},
      {"A1_neighbours_examined_target_next", {line7("..x.x..")}, 4, 100, {}, 5, {}},
      {"A2_forward_to_closed_end", {line7("xxx....")}, 3, 100, {}, 7, {}},
      {"A2_forward_cut_back_to_len", {line7("xxx....")}, 3, 15, {}, 4, {}},
      {"A2_far_node_within_len_plus_5", {line7("xxx....")}, 3, 36, {}, 7, {}},
      {"A2_first_node_outside_cube_included", {line7("xxx....")}, 3, 100, 35, 5, {}},
      {"A2_ends_after_last_unexamined", {line7("xxx..xx")}, 3, 100, {}, 6, {}},
      {"A2_open_end_vertex_selects_around_it",
       {line7("xxx...."), run({7, 8, 9}, {60, 0, 0}, {60, 20, 0}), run({7, 12, 13}, {60, 0, 0}, {60, 0, 20}, "xxx")},
       3,
       100,
       {},
       {},
       std::vector<node_id>{4, 5, 6, 8, 9, 12, 7}},
      {"A3_backward_to_closed_end", {line7("....xxx")}, 5, 100, {}, 1, {}},
      {"A3_backward_cut_back_to_len", {line7("....xxx")}, 5, 15, {}, 4, {}},
      {"A3_stops_on_first_unexamined", {line7("xx..xxx")}, 5, 100, {}, 3, {}},
      {"A4_between_examined_nodes",
       {run(ids_from(1, 9), {0, 0, 0}, {80, 0, 0}, ".x.....x.")},
       5,
       100,
       {},
       {},
       std::vector<node_id>{2, 3, 4, 5, 6, 7, 8}},
      {"A4_whole_edge_between_closed_ends", {line7(".......")}, 4, 1, {}, {}, std::vector<node_id>{1, 2, 3, 4, 5, 6, 7}},
      {"A4_open_left_vertex",
       {line7("......."), run({1, 10, 11}, {0, 0, 0}, {0, 20, 0}), run({1, 14, 15}, {0, 0, 0}, {0, 0, 20}, "xxx")},
       4,
       100,
       {},
       {},
       std::vector<node_id>{2, 3, 4, 5, 6, 7, 10, 11, 14, 1}},
      {"B_vertex_all_edges",
       {line7("......."), run({7, 8, 9}, {60, 0, 0}, {60, 20, 0}), run({7, 12, 13}, {60, 0, 0}, {60, 0, 20})},
       7,
       100,
       {},
       {},
       std::vector<node_id>{1, 2, 3, 4, 5, 6, 8, 9, 12, 13, 7}},
      {"B_vertex_cut_by_len",
       {line7("......."), run({7, 8, 9}, {60, 0, 0}, {60, 20, 0}), run({7, 12, 13}, {60, 0, 0}, {60, 0, 20})},
       7,
       25,
       {},
       {},
       std::vector<node_id>{5, 6, 8, 9, 12, 13, 7}},
      {"B_vertex_examined_branches_nothing",
       {line7("xxxxxx."), run({9, 8, 7}, {60, 20, 0}, {60, 0, 0}, "xxx"),
        run({13, 12, 7}, {60, 0, 20}, {60, 0, 0}, "xxx")},
       7,
       100,
       {},
       {},
       {}},
      {"B_loop_lists_vertex_once",
       {run({1, 20, 21, 22, 23}, {0, 0, 0}, {10, 10, 0}), run({1, 30, 31}, {0, 0, 0}, {-20, 0, 0})},
       1,
       100,
       {},
       {},
       std::vector<node_id>{20, 21, 22, 23, 30, 31, 1},
       {23, 1}},
  };
  return all;
}

class Autosel : public ::testing::TestWithParam<autosel_case> {};

TEST_P(Autosel, TargetOrSelection) {
  const auto& c = GetParam();
  edge_model m;
  build(m, {c.edges, {}});
  if (c.join.first != 0) {
    {
      edge_model::loader ld(m);
      tulk::delta<tulk::add_edge_> d{{c.join.first, 0}, {c.join.second, 0}, {node_attr(), node_attr()}};
      ASSERT_TRUE(m.load(100, std::move(d)));
    }
    edge_model::updater up(m);
    ASSERT_TRUE(up.apply());
  }
  Position cur;
  {
    auto r = m.lock_read();
    cur = at_node(r, c.current);
  }
  const outcome o = run_autosel(m, cur, c.len, c.cube_x ? box_to(*c.cube_x) : boundary_checker{});
  EXPECT_EQ(o.target, c.target);
  ASSERT_EQ(o.selection.has_value(), c.selection.has_value());
  if (!c.selection) return;
  auto got = *o.selection, want = *c.selection;
  ASSERT_EQ(got.size(), want.size());
  if (c.name[0] == 'B' || std::string(c.name).find("vertex") != std::string::npos) {
    EXPECT_EQ(got.back(), want.back());
    std::sort(got.begin(), got.end() - 1);
    std::sort(want.begin(), want.end() - 1);
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Autosel, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AutoselOff, LengthZeroOrNoCurrentNodeChangesNothing) {
  edge_model m;
  build(m, {{line7("..x.x..")}, {}});
  Position cur;
  {
    auto r = m.lock_read();
    cur = at_node(r, 4);
  }
  for (const auto& [pos, len] : {std::pair{cur, 0.0}, std::pair{Position{}, 30.0}}) {
    const outcome o = run_autosel(m, pos, len);
    EXPECT_FALSE(o.target || o.selection);
  }
}

// From every node of a random forest with random examined flags: a target
// names a node of the current edge or a vertex, a selection lists nodes of
// the model once each.
TEST(AutoselSweep, EveryNodeOfARandomForest) {
  auto st = graph_testing::forest({.nodes = 3000, .seed = 11, .tree_per_mille = 5, .branch_percent = 25});
  std::uint64_t h = 7;
  for (auto& e : st.edges)
    for (auto& p : e.points) {
      h = h * 6364136223846793005ull + 1442695040888963407ull;
      if ((h >> 33) % 3 == 0) p.misc |= tulk::misc_examined;
    }
  edge_model m;
  ASSERT_EQ(load(m, st), 1u);
  std::size_t targets = 0, selections = 0;
  for (const auto& bc : {boundary_checker{}, box_to(60)})
    for (std::uint32_t n = 1; n <= 3000; ++n) {
      Position cur;
      {
        auto r = m.lock_read();
        cur = at_node(r, n);
      }
      const outcome o = run_autosel(m, cur, 3, bc);
      auto r = m.lock_read();
      if (o.target) {
        ++targets;
        EXPECT_TRUE(r._nodes.contains(*o.target)) << n;
      }
      if (o.selection) {
        ++selections;
        auto sel = *o.selection;
        for (node_id k : sel) EXPECT_TRUE(r._nodes.contains(k)) << n;
        std::sort(sel.begin(), sel.end());
        EXPECT_EQ(std::adjacent_find(sel.begin(), sel.end()), sel.end()) << "a node listed twice from " << n;
      }
    }
  EXPECT_GT(targets, 0u);
  EXPECT_GT(selections, 0u);
}

TEST(BoundaryChecker, VoxelBoxWithOffsetBothEndsIncluded) {
  tulk::affine_xform x;
  x.origin = {10, 0, 0};
  x.direction = {2, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_TRUE(x.update_direction_inv());
  // Voxels 4 .. 14 in x (world 18 .. 38), 0 .. 5 in y and z.
  const boundary_checker bc(x, {4, 0, 0}, {10, 5, 5});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct probe {
    double x, y;
    bool inside;
  };
  for (const auto& p : {probe{18, 0, true}, probe{38, 5, true}, probe{17.9, 1, false}, probe{38.1, 1, false},
                        probe{20, -0.1, false}, probe{20, 5.1, false}, probe{nan, 2, true}})
    EXPECT_EQ(bc.inside(node_attr(p.x, p.y, 1)), p.inside) << p.x << " " << p.y;
  EXPECT_TRUE(boundary_checker().inside(node_attr(1e9, -1e9, 0)));
}

}  // namespace
