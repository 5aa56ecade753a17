// The demo's generator: the tree, the voxels drawn from it and the TIFF
// stack they go into.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "demo/tiff-stack.hh"
#include "demo/tube-render.hh"
#include "demo/tube-tree.hh"
#include "testutil/temp-dir.hh"

namespace tulk::demo {
namespace {

// Takes the demo's pipeline one stage at a time: the tree that is grown, the voxels drawn from it,
// and the TIFF stack written from slices. The nodes from grow_tube_tree feed tube_renderer, whose
// slice(z) yields a plane of 16-bit values row by row, the same shape write_tiff_stack expects
// from its callback. The TIFF tests pass hand-made slices, so a failure there cannot come from the
// tree or the renderer.
const volume_size kSizes[] = {{512, 512, 128}, {128, 128, 32}, {64, 48, 8}};

TEST(TubeTree, IsOneRootedTreeInsideTheVolumeThatBranches) {
  for (const volume_size s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.x << ":" << s.y << ":" << s.z);
    const auto nodes = grow_tube_tree(s, 1);
    ASSERT_GT(nodes.size(), 10u);
    EXPECT_EQ(nodes[0].par_id, -1);
    EXPECT_EQ(nodes[0].type, 1);
    std::map<std::int64_t, int> children;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const swc_node& n = nodes[i];
      // Ids count from 1 without gaps, so the node with id n sits at nodes[n - 1].
      EXPECT_EQ(n.id, static_cast<std::int64_t>(i) + 1);
      if (i > 0) {
        EXPECT_GE(n.par_id, 1);
        EXPECT_LT(n.par_id, n.id) << "parents come first";
        ++children[n.par_id];
      }
      EXPECT_GT(n.radius, 0);
      // The margin of one voxel also keeps rounding in range: with a width of 64, x stays below 63
      // and rounds to 63 at most, still a valid column.
      EXPECT_TRUE(n.x >= 1 && n.y >= 1 && n.z >= 1 && n.x < s.x - 1 && n.y < s.y - 1 && n.z < s.z - 1)
          << "node " << n.id << " at " << n.x << " " << n.y << " " << n.z;
    }
    // Leaves have no entry in the map, so a node counts as a fork from its second child on.
    const auto forks = std::count_if(children.begin(), children.end(), [](const auto& c) { return c.second > 1; });
    EXPECT_GE(forks, 1) << "the soma at least";
  }
}

TEST(TubeTree, SeedDecidesTheTree) {
  EXPECT_EQ(grow_tube_tree({128, 128, 32}, 7), grow_tube_tree({128, 128, 32}, 7));
  EXPECT_NE(grow_tube_tree({128, 128, 32}, 7), grow_tube_tree({128, 128, 32}, 8));
}

TEST(TubeRender, TubesAreBrightOverANoisyDimBackground) {
  const volume_size s{128, 128, 32};
  const auto nodes = grow_tube_tree(s, 3);
  tube_renderer r(nodes, s, 3);
  std::vector<std::vector<std::uint16_t>> slices;
  for (std::uint32_t z = 0; z < s.z; ++z) slices.push_back(r.slice(z));
  // Takes the nearest voxel without a bounds check, relying on the margin the tree keeps. In a
  // width of 128, x = 3 and y = 2 give index 2 * 128 + 3 = 259.
  const auto at = [&](double x, double y, double z) {
    return slices[std::lround(z)][std::lround(y) * s.x + std::lround(x)];
  };
  for (const swc_node& n : nodes)
    EXPECT_GT(at(n.x, n.y, n.z), tube_renderer::kBackground + tube_renderer::kPeak / 2) << "node " << n.id;
  // Most of the volume is background: its median lies near the dim level,
  // and the noise spreads the values.
  std::vector<std::uint16_t> all;
  for (const auto& sl : slices) all.insert(all.end(), sl.begin(), sl.end());
  // Only the middle element has to be in its sorted place; the shuffled vector is a copy, so
  // slices stays intact for the comparison below.
  std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
  EXPECT_NEAR(all[all.size() / 2], tube_renderer::kBackground, 40);
  EXPECT_GT(std::set<std::uint16_t>(slices[0].begin(), slices[0].end()).size(), 50u);
  // Drawn again, the same voxels.
  EXPECT_EQ(tube_renderer(nodes, s, 3).slice(5), slices[5]);
}

TEST(TiffStack, OnePagePerSliceWithEveryRowInWholeStrips) {
  tulk_test::TempDir dir;
  const std::string path = (dir / "s.tif").string();
  const volume_size s{40, 36, 3};  // 36 rows: strips of 4
  write_tiff_stack(path, s, [&](std::uint32_t z) {
    std::vector<std::uint16_t> v(std::size_t{s.x} * s.y);
    // Rows differ by 40 * 7 = 280 and pages by 1000, which is no multiple of 280, so a row taken
    // from the wrong page cannot match. The largest value is 1439 * 7 + 2000 = 12073, so the cast
    // cuts nothing off.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(i * 7 + z * 1000);
    return v;
  });
  EXPECT_FALSE(std::filesystem::exists(path + "-temp"));
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  int pages = 0;
  do {
    std::uint32_t w = 0, h = 0, rows = 0;
    std::uint16_t bps = 0, spp = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    EXPECT_EQ(w, s.x);
    EXPECT_EQ(h, s.y);
    EXPECT_EQ(bps, 16);
    EXPECT_EQ(spp, 1);
    EXPECT_EQ(h % rows, 0u);
    std::vector<std::uint16_t> row(s.x);
    for (std::uint32_t y = 0; y < h; ++y) {
      ASSERT_EQ(TIFFReadScanline(tif, row.data(), y), 1);
      // Row 1 of page 2 must hold (40 + 3) * 7 + 2000 = 2301 in column 3.
      EXPECT_EQ(row[3], static_cast<std::uint16_t>((y * s.x + 3) * 7 + pages * 1000));
    }
    // TIFFOpen has already read the first directory, so the loop moves on only after checking a
    // page.
    ++pages;
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  EXPECT_EQ(pages, 3);
}

TEST(TiffStack, AFailedWriteLeavesNoFile) {
  tulk_test::TempDir dir;
  const std::string path = (dir / "s.tif").string();
  // The callback returns 5 values where a slice of 32 by 32 needs 1024.
  EXPECT_THROW(write_tiff_stack(path, {32, 32, 2}, [](std::uint32_t) { return std::vector<std::uint16_t>(5); }),
               std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + "-temp"));
}

}  // namespace
}  // namespace tulk::demo
