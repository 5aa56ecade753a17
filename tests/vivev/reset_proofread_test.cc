// compute_reset_proofread on hand-built models: the default rules, the
// diff and reset-all ways, the packed result list, and the close-approach
// grid against a plain scan on random models.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corelib/packed-ids.hh"
#include "corelib/print.hh"
#include "fix/graph/edge-model.hh"
#include "model-forest.hh"
#include "testutil/temp-dir.hh"
#include "vivev/reset-proofread.hh"

namespace {

using tulk::edge_model;
using tulk::node_attr;
using tulk::vivev::compute_reset_proofread;
using ids = std::vector<std::uint32_t>;
using props = std::vector<std::pair<tulk::node_id, std::string>>;

constexpr tulk::misc_attr PROOFREAD = tulk::misc_examined | 3;

using forest = vivev_testing::forest_of<PROOFREAD>;

ids nodes_of(const tulk::delta<tulk::reset_proofread_>& d) {
  ids out;
  EXPECT_TRUE(tulk::unpack_ascending_ids(d.nodes, out));
  return out;
}

bool has(const ids& v, std::uint32_t n) { return std::find(v.begin(), v.end(), n) != v.end(); }

TEST(PackedIds, Examples) {
  EXPECT_EQ(tulk::pack_ascending_ids({5}), (ids{0, 5}));
  EXPECT_EQ(tulk::pack_ascending_ids({5, 6, 7}), (ids{33, 5}));
  EXPECT_EQ(tulk::pack_ascending_ids({5, 7, 9}), (ids{2, 5, 2, 2}));
  EXPECT_EQ(tulk::pack_ascending_ids({1, 2, 10}), (ids{32, 1, 0, 8}));
  ids run97, run98;
  for (std::uint32_t i = 1; i <= 98; ++i) (i <= 97 ? run97 : run98).push_back(i), run98.push_back(i);
  run98.pop_back();
  EXPECT_EQ(tulk::pack_ascending_ids(run97), (ids{127, 1}));
  EXPECT_EQ(tulk::pack_ascending_ids(run98), (ids{127, 1, 0, 1}));
  EXPECT_TRUE(tulk::pack_ascending_ids({}).empty());
}

// A branch point B (id 1) with a stub of 3 points ending in an end mark,
// an arm of 5 points ending in an end mark, and a long plain arm.
struct branch_model {
  edge_model m;
  std::uint32_t b, stub_tip, arm_tip, long_tip, stub_mid;
  branch_model() {
    forest f;
    b = f.add(0, 0, 0, 0);
    stub_mid = f.add(0, 10, 0, b);
    stub_tip = f.add(0, 20, 0, stub_mid);
    arm_tip = f.chain(b, 0, -10, 0, 4, 10);  // B + 4 nodes: 5 points
    long_tip = f.chain(b, 0, 0, 10, 8, -10);
    f.prop(stub_tip, "state=end");
    f.prop(arm_tip, "state=end");
    f.commit(m);
  }
};

TEST(ResetDefault, BranchPointAndStubRule) {
  branch_model bm;
  const auto d = compute_reset_proofread(bm.m, {}, false);
  const ids n = nodes_of(d);
  EXPECT_TRUE(has(n, bm.b));
  EXPECT_FALSE(has(n, bm.stub_tip));
  EXPECT_FALSE(has(n, bm.long_tip));
  // The stub of 3 points keeps its end mark; the arm of 5 loses it.
  EXPECT_EQ(d.props, (props{{bm.arm_tip, "state"}}));
}

TEST(ResetDiff, EndMarksEvenOnStubsNoBranchPoints) {
  branch_model bm;
  tulk_test::TempDir dir;
  tulk_test::write_file(dir / "a.diff", "+" + std::to_string(bm.stub_mid) + "\n-999\n");
  tulk_test::write_file(dir / "b.diff", "!" + std::to_string(bm.long_tip) + "\n");
  const auto d = compute_reset_proofread(bm.m, {dir / "a.diff", dir / "b.diff"}, false);
  EXPECT_EQ(nodes_of(d), (ids{bm.stub_mid, bm.long_tip}));
  EXPECT_EQ(d.props, (props{{bm.stub_tip, "state"}, {bm.arm_tip, "state"}}));
}

TEST(ResetDiff, FileErrorsComeThrough) {
  branch_model bm;
  tulk_test::TempDir dir;
  tulk_test::write_file(dir / "bad.diff", "+1\n!1/2\n");
  for (const auto& [path, text] : {std::pair<std::string, std::string>{dir / "bad.diff", "wrong diff format"},
                                   {dir / "missing.diff", "failed to read file"}}) {
    try {
      compute_reset_proofread(bm.m, {path}, false);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(ResetDiff, UnflaggedAndUnknownNodesGiveNothing) {
  edge_model m;
  forest f;
  const auto a = f.add(0, 0, 0, 0, 3);  // flag clear
  f.add(1, 0, 0, a);
  f.commit(m);
  tulk_test::TempDir dir;
  tulk_test::write_file(dir / "a.diff", "+1\n+77/78\n");
  const auto d = compute_reset_proofread(m, {dir / "a.diff"}, false);
  EXPECT_TRUE(d.nodes.empty());
  EXPECT_TRUE(d.props.empty());
}

TEST(ResetAll, EveryFlaggedNodeOnlyDotProps) {
  edge_model m;
  forest f;
  const auto r = f.add(0, 0, 0, 0);
  const auto mid = f.add(1, 0, 0, r, 3);
  const auto tip = f.add(2, 0, 0, mid);
  const auto lone = f.add(50, 0, 0, 0);
  f.prop(tip, "state=end");
  f.prop(mid, "state=end");
  f.prop(r, ".traced=1");
  f.prop(lone, ".x");
  f.commit(m);
  const auto d = compute_reset_proofread(m, {}, true);
  EXPECT_EQ(nodes_of(d), (ids{r, tip, lone}));
  EXPECT_EQ(d.props, (props{{r, ".traced"}, {lone, ".x"}}));
}

TEST(ResetDefault, MisplacedStateMarks) {
  edge_model m;
  forest f;
  const auto r = f.add(0, 0, 0, 0);
  const auto a = f.add(10, 0, 0, r);
  const auto b = f.add(20, 0, 0, a);
  const auto c = f.add(30, 0, 0, b);
  const auto t = f.add(40, 0, 0, c);
  f.prop(a, "state=end");
  f.prop(c, "state=open");
  f.prop(b, ".traced");
  f.commit(m);
  const auto d = compute_reset_proofread(m, {}, false);
  const ids n = nodes_of(d);
  EXPECT_TRUE(has(n, a));
  EXPECT_TRUE(has(n, c));
  EXPECT_FALSE(has(n, b));
  EXPECT_FALSE(has(n, t));
  EXPECT_EQ(d.props, (props{{a, "state"}, {b, ".traced"}}));
}

TEST(ResetDefault, ErrorAndRootProps) {
  edge_model m;
  forest f;
  const auto r = f.add(0, 0, 0, 0);
  const auto a = f.add(10, 0, 0, r);
  const auto b = f.add(20, 0, 0, a);
  f.add(30, 0, 0, b);
  f.prop(r, "root=n1");
  f.prop(b, "error=gap");
  f.commit(m);
  const ids n = nodes_of(compute_reset_proofread(m, {}, false));
  EXPECT_EQ(n, (ids{r, b}));
}

TEST(ResetDefault, RaisedNeuron) {
  edge_model m;
  forest f;
  const auto r = f.add(0, 0, 0, 0);
  const auto t = f.chain(r, 0, 0, 0, 4, 10);
  f.prop(t, "raise");
  f.commit(m);
  const ids n = nodes_of(compute_reset_proofread(m, {}, false));
  EXPECT_EQ(n, (ids{1, 2, 3, 4, 5}));
}

// A node deleted without its "state" prop (the graph model takes that
// delta; the server would not): the reset names the id instead of reading
// past its tables, by default and with a diff file.
TEST(Reset, StatePropOfAMissingNodeIsInconsistent) {
  edge_model m;
  forest f;
  const auto tip = f.chain(f.add(0, 0, 0, 0), 0, 0, 0, 4, 10);
  f.prop(tip, "state=end");
  f.commit(m);
  {
    edge_model::loader ld(m);
    ASSERT_TRUE(m.load<tulk::del_patch_>(0, tulk::delta<tulk::del_patch_>{{}, {tip, tip, tip - 1}}));
  }
  ASSERT_TRUE(edge_model::updater(m).apply());
  tulk_test::TempDir dir;
  tulk_test::write_file(dir / "a.diff", "+1\n");
  const std::string want = "model inconsistent: " + std::to_string(tip);
  for (const auto& diffs : {std::vector<std::string>{}, std::vector<std::string>{dir / "a.diff"}}) {
    try {
      compute_reset_proofread(m, diffs, false);
      ADD_FAILURE() << "no error, " << diffs.size() << " diffs";
    } catch (const tulk::reported_error& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
}

// Two separate chains along x; the second at distance dy in y.
ids approach_result(double dy) {
  edge_model m;
  forest f;
  f.chain(f.add(0, 0, 0, 0), 0, 0, 0, 4, 20);
  f.chain(f.add(5, dy, 0, 0), 5, dy, 0, 3, 20);
  f.commit(m);
  return nodes_of(compute_reset_proofread(m, {}, false));
}

TEST(ResetDefault, CloseApproachesWithinThreeUnits) {
  // Nodes 7 (x 25) and 8 (x 45) lie 2 units beside the first chain's
  // segments, and its nodes 2..4 2 units beside the second's.
  const ids near = approach_result(2);
  EXPECT_TRUE(has(near, 7));
  EXPECT_TRUE(has(near, 3));
  EXPECT_TRUE(approach_result(4).empty());
}

TEST(ResetDefault, ShortSegmentCountsAsItsPoint) {
  edge_model m;
  forest f;
  const auto a = f.add(0, 0, 0, 0);
  f.add(0.001, 0, 0, a);  // a segment shorter than 0.01
  f.add(60, 0, 0, f.add(0, 2.5, 0, 0));
  f.commit(m);
  const ids n = nodes_of(compute_reset_proofread(m, {}, false));
  EXPECT_TRUE(has(n, 3));
}

// Random forests of wandering chains in a box; the grid must find what
// the plain scan finds, in the same order. The small boxes give batches
// dense enough for the grid's finer cells.
TEST(CloseApproaches, GridMatchesFullScan) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const double box = round < 3 ? 80 : round < 6 ? 400 : 25;
    std::uniform_real_distribution<double> pos(-box, box), step(-4, 4);
    edge_model m;
    forest f;
    for (int c = 0; c < 30; ++c) {
      double x = pos(rng), y = pos(rng), z = pos(rng) / 4;
      std::uint32_t p = f.add(x, y, z, 0);
      for (int i = 0; i < 40; ++i) p = f.add(x += step(rng), y += step(rng), z += step(rng) / 2, p);
    }
    f.commit(m);
    const auto rd = m.lock_read();
    const auto grid = tulk::vivev::close_approaches(rd, tulk::vivev::approach_search::grid);
    const auto scan = tulk::vivev::close_approaches(rd, tulk::vivev::approach_search::full_scan);
    EXPECT_EQ(grid, scan);
    if (round == 0) {
      EXPECT_FALSE(grid.empty());
    }
  }
}

}  // namespace
