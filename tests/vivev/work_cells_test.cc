// The tracing loop's work selection on hand-built models and a catalog
// entry in memory: the loose ends and their votes, the cells that exist,
// the heap order, conflicts, clamping, distances and traced marks.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model-forest.hh"
#include "vivev/work-cells.hh"

namespace {

using tulk::vivev::cell_offset;
using tulk::vivev::TaskInfo;
using tulk::vivev::WorkCells;
using forest = vivev_testing::forest_of<>;

// Identity transform, 1000 x 1000 x 250 voxels in cubes of 64 x 64 x 16.
tulk::cube_info hd_channel() { return vivev_testing::identity_channel({1000, 1000, 250}, {64, 64, 16}); }

double length(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

TEST(LooseEnds, WeightsAndTheReferencePoints) {
  tulk::edge_model m;
  forest f;
  f.add(500, 500, 100, 0);                      // isolated
  const auto a12 = f.add(11, 10, 10, 0);        // 12 points along x
  f.chain(a12, 11, 10, 10, 11);
  const auto a3 = f.add(11, 50, 10, 0);         // 3 points
  f.chain(a3, 11, 50, 10, 2);
  const auto s = f.add(11, 90, 10, 0);          // its tip has a state
  f.prop(f.chain(s, 11, 90, 10, 3), "state=end");
  const auto t = f.add(11, 130, 10, 0);         // both ends traced
  f.prop(t, ".traced=1");
  f.prop(f.chain(t, 11, 130, 10, 2), ".traced");
  const auto b = f.add(300, 300, 50, 0);        // a branch: three tips
  f.chain(b, 300, 300, 50, 2);
  f.chain(b, 300, 300, 50, 2, -1);
  f.add(300, 302, 50, f.add(300, 301, 50, b));
  f.commit(m);

  const auto rd = m.lock_read();
  const auto ends = tulk::vivev::loose_ends(rd);
  std::map<std::array<double, 2>, std::pair<double, int>> got;  // (x, y) -> (|dir|, weight)
  for (const auto& e : ends) got[{e.pos[0], e.pos[1]}] = {length(e.dir), e.weight};

  // The 12-point edge looks 7 points in from its first point, 6 from its last.
  const auto& vx = rd._vertices.at(a12);
  const bool a12_first = !vx.edges.front().second;
  const std::map<std::array<double, 2>, std::pair<double, int>> want{
      {{500, 500}, {0, 10}},
      {{11, 10}, {a12_first ? 7.0 : 6.0, 15}},
      {{22, 10}, {a12_first ? 6.0 : 7.0, 15}},
      {{11, 50}, {2, 15}},
      {{13, 50}, {2, 15}},
      {{11, 90}, {3, 15}},
      {{302, 300}, {2, 15}},
      {{298, 300}, {2, 15}},
      {{300, 302}, {2, 15}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(ends.size(), want.size());
}

// Pops the whole queue: (offset, score) of each live record in order.
std::vector<std::pair<cell_offset, int>> drain(WorkCells& w) {
  std::vector<std::pair<cell_offset, int>> out;
  while (!w.queue_empty()) {
    const auto i = w.pop();
    if (!w[i].stale) out.emplace_back(w[i].offset, w[i].score);
  }
  return out;
}

TEST(WorkCells, VotesFallOnEvenMultiplesOnly) {
  const auto hd = hd_channel();
  struct vote_case {
    const char* what;
    std::array<double, 3> pos;
    int weight;
    std::vector<std::pair<cell_offset, int>> cells;
  };
  const std::vector<vote_case> cases{
      {"even on every axis", {224, 224, 56}, 10, {{{128, 128, 32}, 60}}},
      {"odd in x", {288, 224, 56}, 15, {{{128, 128, 32}, 75}, {{256, 128, 32}, 75}}},
      {"clamped at the border: both votes", {96, 224, 56}, 10, {{{0, 128, 32}, 110}}},
  };
  for (const auto& c : cases) {
    WorkCells w;
    w.vote(hd, c.pos, {0, 0, 0}, c.weight);
    auto got = drain(w);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.cells) << c.what;
  }
  // The direction shifts the voting point.
  WorkCells w;
  w.vote(hd, {200, 224, 56}, {24, 0, 0}, 10);
  EXPECT_EQ(drain(w), (std::vector<std::pair<cell_offset, int>>{{{128, 128, 32}, 60}}));
}

TEST(WorkCells, VotesAddUpChosenCellsTakeNoneAndRecordsAreReused) {
  const auto hd = hd_channel();
  WorkCells w;
  w.vote(hd, {224, 224, 56}, {0, 0, 0}, 10);
  w.vote(hd, {224, 224, 56}, {0, 0, 0}, 15);
  EXPECT_EQ(w.queued(), 2u);  // the first record is stale now
  const auto pick = w.choose({}, hd.cube_sizes);
  ASSERT_TRUE(pick);
  EXPECT_EQ(w[*pick].score, 150);
  w[*pick].state = TaskInfo::chosen;
  w.forget_queued();
  EXPECT_TRUE(w.queue_empty());
  ASSERT_NE(w.find({128, 128, 32}), nullptr);

  // A chosen cell takes no more votes; another cell reuses the freed record.
  w.vote(hd, {224, 224, 56}, {0, 0, 0}, 10);
  EXPECT_TRUE(w.queue_empty());
  w.vote(hd, {352, 224, 56}, {0, 0, 0}, 10);
  EXPECT_EQ(w.records(), 2u);
  // Forgotten cells start afresh in the next pass.
  w.forget_queued();
  EXPECT_EQ(w.find({256, 128, 32}), nullptr);
  w.vote(hd, {352, 224, 56}, {0, 0, 0}, 10);
  EXPECT_EQ(drain(w), (std::vector<std::pair<cell_offset, int>>{{{256, 128, 32}, 60}}));
}

TEST(WorkCells, HeapOrderWithTies) {
  const auto hd = hd_channel();
  WorkCells w;
  // Records 0..4 at x = 128, 256, ..., 640 with scores 60 60 90 60 90.
  const int weights[] = {10, 10, 15, 10, 15};
  for (int k = 0; k < 5; ++k) w.vote(hd, {224.0 + 128 * k, 224, 56}, {0, 0, 0}, weights[k]);
  std::vector<std::uint32_t> order;
  while (!w.queue_empty()) order.push_back(w[w.pop()].offset[0]);
  // Sift-up stops at an equal parent, sift-down lets an equal child rise.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{384, 640, 512, 256, 128}));
}

TEST(WorkCells, ConflictsReachThreeCubesAndFourVoxels) {
  const std::array<std::uint32_t, 3> cs{64, 64, 16};
  struct conflict_case {
    cell_offset a, b;
    bool conflict;
  };
  for (const auto& c : std::vector<conflict_case>{
           {{0, 0, 0}, {195, 0, 0}, true},
           {{0, 0, 0}, {196, 0, 0}, false},
           {{196, 0, 0}, {0, 0, 0}, false},
           {{0, 0, 0}, {0, 0, 51}, true},
           {{0, 0, 0}, {0, 0, 52}, false},
           {{128, 128, 32}, {0, 0, 0}, true},
           {{128, 128, 32}, {0, 500, 0}, false},
       })
    EXPECT_EQ(tulk::vivev::cells_conflict(c.a, c.b, cs), c.conflict)
        << c.a[0] << ',' << c.a[1] << ',' << c.a[2] << " / " << c.b[0] << ',' << c.b[1] << ',' << c.b[2];

  // A cell in conflict is set aside and keeps its place in the queue.
  const auto hd = hd_channel();
  WorkCells w;
  w.vote(hd, {224, 224, 56}, {0, 0, 0}, 15);  // (128, 128, 32), the best
  w.vote(hd, {736, 736, 56}, {0, 0, 0}, 10);  // (640, 640, 32)
  const auto pick = w.choose({{0, 0, 0}}, cs);
  ASSERT_TRUE(pick);
  EXPECT_EQ(w[*pick].offset, (cell_offset{640, 640, 32}));
  EXPECT_EQ(w.queued(), 1u);
  EXPECT_FALSE(w.choose({{0, 0, 0}}, cs));
  EXPECT_EQ(w.queued(), 1u);
}

TEST(WorkCells, ToOffsetClampsIntoTheImage) {
  const auto hd = hd_channel();
  struct offset_case {
    std::array<double, 3> pos;
    cell_offset cell;
  };
  for (const auto& c : std::vector<offset_case>{
           {{224, 224, 56}, {128, 128, 32}},
           {{-500, -500, -500}, {0, 0, 0}},
           {{64, 64, 16}, {0, 0, 0}},        // -0.5 rounds away from zero, then clamps
           {{128, 128, 32}, {64, 64, 16}},   // +0.5 rounds up
           {{5000, 5000, 5000}, {960, 960, 240}},  // the start of the last tile
           {{1090, 224, 56}, {960, 128, 32}},
       })
    EXPECT_EQ(tulk::vivev::to_offset(hd, c.pos), c.cell) << c.pos[0] << ',' << c.pos[1] << ',' << c.pos[2];
  EXPECT_EQ(tulk::vivev::cell_centre(hd, {128, 128, 32}), (std::array<double, 3>{224, 224, 56}));
}

TEST(DistTo, PointToSegment) {
  using P = std::array<double, 3>;
  struct dist_case {
    P p, a, b;
    double d;
  };
  for (const auto& c : std::vector<dist_case>{
           {{3, 4, 0}, {0, 0, 0}, {0.05, 0, 0}, 5},  // a and b closer than 0.1
           {{13, 4, 0}, {0, 0, 0}, {10, 0, 0}, 5},   // beyond b
           {{-3, 4, 0}, {0, 0, 0}, {10, 0, 0}, 5},   // before a
           {{5, 4, 0}, {0, 0, 0}, {10, 0, 0}, 4},    // over the segment
           {{5, 0, 2}, {0, 0, 0}, {10, 0, 0}, 2},
       })
    EXPECT_DOUBLE_EQ(tulk::vivev::dist_to(c.p, c.a, c.b), c.d);
}

TEST(TracedEntries, OnlyCompleteTracedValues) {
  struct traced_case {
    const char* line;
    std::optional<cell_offset> cell;
  };
  for (const auto& c : std::vector<traced_case>{
           {"traced=8192:4096:1024", cell_offset{8192, 4096, 1024}},
           {"traced=0:0:0", cell_offset{0, 0, 0}},
           {"traced=1:2:3 more", cell_offset{1, 2, 3}},
           {"traced=", std::nullopt},
           {"tracedx=1", std::nullopt},
           {"xtraced=1:2:3", std::nullopt},
           {"traced", std::nullopt},
           {"traced=5", std::nullopt},
           {"traced=5:6", std::nullopt},
           {"traced=5:6:", std::nullopt},
           {"traced=a:1:2", std::nullopt},
           {"traced=99999999999:1:2", std::nullopt},
       })
    EXPECT_EQ(tulk::vivev::parse_traced(c.line), c.cell) << c.line;
}

}  // namespace
