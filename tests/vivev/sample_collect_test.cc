// The sample collection on hand-built models and synthetic close-up cubes:
// the labels by the distance to other neurites, blocks with too few or too
// many points, points outside the image, the patch contents and the class
// balance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "model-forest.hh"
#include "vivev/sample-collect.hh"
#include "vivev/sample-zlib.hh"
#include "vivev/trace-interfaces.hh"

namespace {

using tulk::cube;
using tulk::cube_type;
using tulk::vivev::label_counts;
using tulk::vivev::SampleCollector;
using forest = vivev_testing::forest_of<>;

// 96^3 voxels in cubes of 32, identity transform.
tulk::cube_info hd_channel() { return vivev_testing::identity_channel({96, 96, 96}, {32, 32, 32}); }

// The close-up block at o, clipped at the image: value x + 2y + 300z.
cube closeup(const tulk::cube_info& hd, const tulk::vivev::cell_offset& o) {
  std::array<std::uint32_t, 3> s;
  for (int a = 0; a < 3; ++a) s[a] = std::min(3 * hd.cube_sizes[a], hd.sizes[a] - o[a]);
  cube c(cube_type::u16, s);
  for (std::uint32_t z = 0; z < s[2]; ++z)
    for (std::uint32_t y = 0; y < s[1]; ++y)
      for (std::uint32_t x = 0; x < s[0]; ++x) {
        const auto v = static_cast<std::uint16_t>((x + o[0]) + 2 * (y + o[1]) + 300 * (z + o[2]));
        std::memcpy(c.data() + z * c.zstride() + y * c.ystride() + 2 * x, &v, 2);
      }
  return c;
}

// A line of n points from (x0, y, z) to (x1, y, z); its node ids.
std::vector<std::uint32_t> line(forest& f, double x0, double x1, double y, double z, int n) {
  std::vector<std::uint32_t> ids;
  std::uint32_t parent = 0;
  for (int i = 0; i < n; ++i) ids.push_back(parent = f.add(x0 + (x1 - x0) * i / (n - 1), y, z, parent));
  return ids;
}

// Points far enough from the centre (48, 48, 48) to be collected but never
// sampled, so that a block holds the points it needs.
void filler(forest& f, int n) {
  std::uint32_t parent = 0;
  for (int i = 0; i < n; ++i) parent = f.add(-122, 48, 28 + 40.0 * i / n, parent);
}

struct run_result {
  label_counts counts{};
  std::vector<tulk::trace::CompressedSample> samples;
  int blocks = 0;
};

run_result collect(tulk::edge_model& m, unsigned threads = 0,
                   SampleCollector::point_search how = SampleCollector::point_search::grid) {
  const tulk::cube_info hd = hd_channel();
  SampleCollector sc(hd, threads, how);
  run_result r;
  std::map<tulk::vivev::cell_offset, cube> loaded;  // as the cube builder keeps its block
  sc.start(m.lock_read());
  while (!sc.done()) {
    const auto view = m.lock_read();
    if (const auto b = sc.next_block(view)) {
      ++r.blocks;
      auto at = loaded.find(*b);
      if (at == loaded.end()) at = loaded.emplace(*b, closeup(hd, *b)).first;
      sc.sample_block(at->second, *b);
    }
  }
  r.counts = sc.counts();
  r.samples = sc.samples();
  return r;
}

TEST(SampleCollect, LabelsByTheDistanceToOtherNeurites) {
  struct label_case {
    const char* name;
    double gap;  // to the second line; 0: none
    bool crowded, alone;
  };
  const label_case cases[] = {
      {"gap 2.4", 2.4, true, false},
      {"gap 2.75", 2.75, false, false},
      {"gap 3.5", 3.5, false, true},
      {"no other line", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tulk::edge_model m;
    forest f;
    line(f, 26, 62, 48, 48, 30);
    // Beside the first along its whole length, ends included.
    if (c.gap > 0) line(f, 26, 62, 48 + c.gap, 48, 30);
    // Before the image's first voxel: never sampled (nor cut out of it).
    line(f, -20, -5, 48, 48, 20);
    filler(f, c.gap > 0 ? 450 : 480);
    f.commit(m);
    const run_result r = collect(m);
    EXPECT_GE(r.blocks, 1);
    EXPECT_EQ(r.counts[1] > 0, c.crowded);
    EXPECT_EQ(r.counts[2] > 0, c.alone);
    // Background points come with labelled ones, never more of them.
    EXPECT_EQ(r.counts[0] > 0, c.crowded || c.alone);
    EXPECT_LE(r.counts[0], r.counts[1] + r.counts[2]);
    EXPECT_LE(r.counts[1] + r.counts[2], c.gap > 0 ? 60u : 30u);  // each node once
    ASSERT_EQ(r.samples.size(), std::size_t{r.counts[0]} + r.counts[1] + r.counts[2]);
  }
}

TEST(SampleCollect, PatchesHoldTheVoxelsAroundTheirPoint) {
  tulk::edge_model m;
  forest f;
  line(f, 26, 62, 48, 48, 60);
  filler(f, 460);
  f.commit(m);
  const run_result r = collect(m);
  ASSERT_FALSE(r.samples.empty());
  std::map<std::int32_t, int> labels;
  for (const auto& s : r.samples) {
    ++labels[s.label];
    EXPECT_EQ(s.data.size() % tulk::trace::kZlibBlock, 0u);
    std::vector<float> p(tulk::trace::kPatchSize);
    ASSERT_TRUE(tulk::trace::decompress_zlib(p.data(), tulk::trace::kPatchBytes, s.data));
    EXPECT_NEAR((p[1] - p[0]) * 65535.0, 1, 1e-3);
    EXPECT_NEAR((p[48] - p[0]) * 65535.0, 2, 1e-3);
    EXPECT_NEAR((p[2304] - p[0]) * 65535.0, 300, 1e-2);
    if (s.label == 1) {
      // The line's voxel row y = 48, z = 48 at the patch centre.
      const double centre = p[8 * 2304 + 24 * 48 + 24] * 65535.0;
      const double x = centre - 2 * 48 - 300 * 48;
      EXPECT_NEAR(x, std::round(x), 1e-2);
      EXPECT_GE(x, 25 - 1e-2);
      EXPECT_LE(x, 70 + 1e-2);
    }
  }
  EXPECT_GT(labels[1], 0);
  EXPECT_GT(labels[-1], 0);
}

TEST(SampleCollect, TheSameSamplesOnOneThreadOrMany) {
  tulk::edge_model m;
  forest f;
  line(f, 26, 62, 48, 48, 30);
  line(f, 26, 62, 50, 48, 30);
  filler(f, 450);
  f.commit(m);
  const run_result one = collect(m, 1), many = collect(m, 5);
  ASSERT_EQ(one.samples.size(), many.samples.size());
  ASSERT_GT(one.samples.size(), 40u);
  EXPECT_EQ(one.counts, many.counts);
  for (std::size_t i = 0; i < one.samples.size(); ++i) {
    EXPECT_EQ(one.samples[i].label, many.samples[i].label);
    EXPECT_EQ(one.samples[i].data, many.samples[i].data);
  }
}

TEST(SampleCollect, TheGridFindsWhatAFullScanFinds) {
  // Wandering chains in and far around the image, and two lines in it.
  tulk::edge_model m;
  forest f;
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> start(-400, 500), step(-3, 3);
  for (int c = 0; c < 60; ++c) {
    double x = start(rng), y = start(rng), z = start(rng);
    std::uint32_t parent = 0;
    for (int i = 0; i < 60; ++i) parent = f.add(x += step(rng), y += step(rng), z += step(rng), parent);
  }
  line(f, 26, 62, 48, 48, 300);
  line(f, 26, 62, 50, 48, 300);
  f.commit(m);
  const run_result grid = collect(m), scan = collect(m, 0, SampleCollector::point_search::full_scan);
  EXPECT_EQ(grid.blocks, scan.blocks);
  EXPECT_EQ(grid.counts, scan.counts);
  ASSERT_EQ(grid.samples.size(), scan.samples.size());
  ASSERT_GT(grid.samples.size(), 0u);
  for (std::size_t i = 0; i < grid.samples.size(); ++i) ASSERT_EQ(grid.samples[i].data, scan.samples[i].data) << i;
}

TEST(SampleCollect, ACatalogTransformThatOverflowsFindsNoPoints) {
  // Invertible (det 1e8), but its world positions come out as inf - inf:
  // no block centre, so no point within reach and no grid cell to look in.
  tulk::edge_model m;
  forest f;
  line(f, 26, 62, 48, 48, 600);
  f.commit(m);
  tulk::cube_info hd = hd_channel();
  hd.xform.direction = {1e308, 1e-300, 0, -1e308, 0, 0, 0, 0, 1};
  ASSERT_TRUE(hd.xform.update_direction_inv());
  for (const auto how : {SampleCollector::point_search::grid, SampleCollector::point_search::full_scan}) {
    SampleCollector sc(hd, 1, how);
    sc.start(m.lock_read());
    for (int passes = 0; !sc.done() && passes < 1000; ++passes) EXPECT_FALSE(sc.next_block(m.lock_read()));
    EXPECT_TRUE(sc.done());
    EXPECT_TRUE(sc.samples().empty());
  }
}

TEST(SampleCollect, BlocksOutsideFiveHundredToFiveThousandPointsLoadNothing) {
  struct count_case {
    int points;
    bool block;
  };
  for (const auto& c : {count_case{499, false}, count_case{500, true}, count_case{4999, true}, count_case{5000, false}}) {
    SCOPED_TRACE(c.points);
    tulk::edge_model m;
    forest f;
    const auto ids = line(f, 30, 66, 48, 48, c.points);
    f.commit(m);
    const tulk::cube_info hd = hd_channel();
    SampleCollector sc(hd);
    sc.start(m.lock_read());
    const auto view = m.lock_read();
    const auto b = sc.next_block(view);
    EXPECT_EQ(b.has_value(), c.block);
    if (c.block) continue;
    // Every point lies within 150 of the centre: all marked used, so the
    // next pass drops the edge without a block.
    for (auto id : ids) ASSERT_TRUE(sc.used(id));
    EXPECT_FALSE(sc.done());
    EXPECT_FALSE(sc.next_block(view).has_value());
    EXPECT_TRUE(sc.done());
    EXPECT_TRUE(sc.samples().empty());
  }
}

TEST(SampleCollect, OnlySixteenBitCubes) {
  tulk::edge_model m;
  forest f;
  line(f, 26, 62, 48, 48, 60);
  filler(f, 460);
  f.commit(m);
  const tulk::cube_info hd = hd_channel();
  SampleCollector sc(hd);
  sc.start(m.lock_read());
  const auto view = m.lock_read();
  std::optional<tulk::vivev::cell_offset> b;
  while (!b && !sc.done()) b = sc.next_block(view);
  ASSERT_TRUE(b);
  try {
    sc.sample_block(cube(cube_type::u8, {96, 96, 96}), *b);
    ADD_FAILURE() << "sampled";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unsupported cube type");
  }
}

TEST(SampleBalance, TheLargestClassesAreCutToFiveTimesTheSmallestPlusSlack) {
  std::vector<tulk::trace::CompressedSample> s;
  label_counts n{500, 100, 300000 - 600};
  for (std::int32_t label = -1; label <= 1; ++label)
    s.insert(s.end(), n[static_cast<std::size_t>(label + 1)], {{}, label});
  std::mt19937 g(5489);
  tulk::vivev::balance_samples(s, n, g);
  EXPECT_EQ(n, (label_counts{500, 100, 1500}));
  label_counts seen{};
  for (const auto& x : s) ++seen[static_cast<std::size_t>(x.label + 1)];
  EXPECT_EQ(seen, n);
}

}  // namespace
