// Re-tiling: output tiles of any size carry the source's pixels, every
// source tile is decoded (and shown to the source callback) exactly once,
// selections and refusing callbacks, and the checksum of a copy.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "convert/copy-pixels.hh"
#include "convert/tifftiled.hh"
#include "testutil/temp-dir.hh"
#include "tiff-fixture.hh"

namespace {

using convert_test::tiff_params;
using namespace tulk::convert;

class CopyPixels : public ::testing::Test {
 protected:
  // The counter gives each call a new path, so a test can make several inputs without overwriting
  // one that is still open.
  std::string make(const tiff_params& params) {
    const auto path = (tmp / ("f" + std::to_string(++files) + ".tif")).string();
    convert_test::write_tiff(path, params);
    return path;
  }

  // As a fixture member the folder outlives the Tiff handles that are local to a test body, so
  // they close before it goes away.
  tulk_test::TempDir tmp;
  int files = 0;
};

struct geometry_case {
  std::uint32_t src_w, src_h;  // 0, rps: strips
  std::uint32_t out_w, out_h;
};

class Retile : public CopyPixels, public ::testing::WithParamInterface<geometry_case> {};

TEST_P(Retile, EachSourceTileOnceAndPixelsKept) {
  const geometry_case g = GetParam();
  tiff_params params;
  params.width = 100;
  params.height = 70;
  params.spp = 2;
  // With separate planes an output tile holds all of channel 0 and then all of channel 1, which is
  // why the check below indexes with `(s * h + r) * w + c`.
  params.separate = true;
  params.tile_w = g.src_w;
  params.tile_h = g.src_w ? g.src_h : 0;
  params.rows_per_strip = g.src_h;
  Tiff in(make(params).c_str(), "r");
  ASSERT_TRUE(in.tif);
  TileReader tr{params.width, params.height, params.spp, params.bps};
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> decoded;
  // Counts by origin only. With two planes per tile a source tile must still be reported a single
  // time, or the count of 1 checked below fails.
  const tile_callback source = [&](std::uint32_t x, std::uint32_t y, std::uint32_t, std::uint32_t, const void*) {
    ++decoded[{x, y}];
    return true;
  };
  int tiles = 0;
  // Tiles at the right and bottom edge may reach past the image, so the loops stop at the image
  // size and leave the padding unchecked. The first wrong pixel returns false, which also ends the
  // copy instead of flooding the log.
  const auto out = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, const void* data) {
    ++tiles;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t s = 0; s < 2; ++s)
      for (std::uint32_t r = 0; r < h && y0 + r < params.height; ++r)
        for (std::uint32_t c = 0; c < w && x0 + c < params.width; ++c)
          if (p[(s * h + r) * w + c] != convert_test::sample_value(params, x0 + c, y0 + r, s, 0)) {
            ADD_FAILURE() << "tile " << x0 << "," << y0 << " pixel " << c << "," << r;
            return false;
          }
    return true;
  };
  std::uint64_t crc = 0;
  ASSERT_TRUE(copy_pixels<std::uint8_t>(tr, in.tif, out, g.out_w, g.out_h, source, &crc, nullptr));
  // Both factors round up. For 7 x 9 output tiles that is 106 / 7 = 15 columns and 78 / 9 = 8
  // rows, 120 tiles in all.
  EXPECT_EQ(tiles, int((100 + g.out_w - 1) / g.out_w * ((70 + g.out_h - 1) / g.out_h)));
  // A strip spans the full width, so strips form a grid one column wide: 3 rows per strip give 72
  // / 3 = 24 source tiles.
  const std::uint32_t sw = g.src_w ? g.src_w : 100;
  EXPECT_EQ(decoded.size(), std::size_t((100 + sw - 1) / sw * ((70 + g.src_h - 1) / g.src_h)));
  for (const auto& [origin, n] : decoded) EXPECT_EQ(n, 1) << origin.first << "," << origin.second;
  std::uint64_t by_rows = 0;
  // The checksum gathered during the copy has to match one computed from the source alone, so it
  // must not depend on the output tile size.
  ASSERT_TRUE(tiff_checksum(in.tif, by_rows));
  EXPECT_EQ(crc, by_rows);
}

// The sizes cover equal tiles, output larger than the source in one direction, output that divides
// neither the source tile nor the image, and strips both thinner and taller than the output tiles.
INSTANTIATE_TEST_SUITE_P(Geometries, Retile,
                         ::testing::Values(geometry_case{16, 16, 16, 16}, geometry_case{16, 32, 48, 16},
                                           geometry_case{32, 16, 7, 9}, geometry_case{0, 3, 64, 64},
                                           geometry_case{0, 70, 10, 5}, geometry_case{0, 8, 100, 1}));

TEST_F(CopyPixels, SelectionAndRefusal) {
  tiff_params params;
  params.width = 64;
  params.height = 64;
  params.tile_w = params.tile_h = 16;
  Tiff in(make(params).c_str(), "r");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  const tile_callback record = [&](std::uint32_t x, std::uint32_t y, std::uint32_t, std::uint32_t, const void*) {
    seen.emplace_back(x, y);
    return true;
  };
  // The last origin lies outside the 64 x 64 image and must be skipped without failing the read;
  // the others are expected in the order given here.
  const tile_list selection{{32, 0}, {0, 32}, {32, 32}, {64, 64}};
  ASSERT_TRUE(tiff_read_as_tiled(in.tif, 32, 32, record, nullptr, &selection));
  EXPECT_EQ(seen, (tile_list{{32, 0}, {0, 32}, {32, 32}}));
  const tile_callback refuse = [](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const void*) {
    return false;
  };
  EXPECT_FALSE(tiff_read_as_tiled(in.tif, 32, 32, refuse, nullptr, nullptr));
  const auto copy = tmp / "copy.tif";
  // A refusal must not leave a partial file at the target path, since its mere existence could
  // pass for a finished copy. The next call reuses the same path with an empty callback, which has
  // to be accepted.
  EXPECT_FALSE(tiff_to_tile_safe(in.tif, copy, {0, 0}, refuse, nullptr));
  EXPECT_FALSE(std::filesystem::exists(copy));
  std::mutex lock;
  EXPECT_TRUE(tiff_to_tile_safe(in.tif, copy, {32, 0}, {}, &lock));
  Tiff back(copy.c_str(), "r");
  std::uint64_t a = 0, b = 0;
  ASSERT_TRUE(tiff_checksum(in.tif, a) && tiff_checksum(back.tif, b));
  EXPECT_EQ(a, b);
  const std::string bytes = tulk_test::read_file(copy);
  EXPECT_TRUE(check_file_integrity(copy, bytes.data(), bytes.size()));
  // One byte less than the file holds is enough to fail the check, even though all the bytes
  // compared are right.
  EXPECT_FALSE(check_file_integrity(copy, bytes.data(), bytes.size() - 1));
}

TEST_F(CopyPixels, MemoryFilesRoundTrip) {
  tiff_params params;
  params.bps = 16;
  Tiff in(make(params).c_str(), "r");
  // Declared outside the block so that the file's bytes outlive the in-memory writer; they are
  // then moved into the reader and must not be used afterwards.
  std::vector<std::uint8_t> bytes;
  {
    Tiff mem("w8m");
    ASSERT_TRUE(tiff_to_tile(in.tif, mem.tif, {16, 16}, {}));
    bytes = mem.buffer();
  }
  Tiff back(std::move(bytes), "rm");
  ASSERT_TRUE(back.tif);
  std::uint64_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(tiff_checksum(in.tif, a) && tiff_checksum(back.tif, b));
  EXPECT_EQ(a, b);
  // The direct variant: straight into the file, flushed and synced.
  const auto direct = tmp / "direct.tif";
  ASSERT_TRUE(tiff_to_tile(in.tif, direct));
  Tiff again(direct.c_str(), "r");
  // The handle is tested first, so a failed open ends the test before the checksum is asked to
  // read from it.
  ASSERT_TRUE(again.tif && tiff_checksum(again.tif, c));
  EXPECT_EQ(a, c);
}

}  // namespace
