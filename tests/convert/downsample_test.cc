// The downsample accumulator: tiles taken once (also from 8 threads at
// once), the voxel ranges of tiles that straddle downsampled voxels or the
// image edge, the MIP and AVG values, missing/finished with the spare-bit
// repair, and the cache file read back by an independent parser.
#include "convert/downsample.hh"

#include "temp-folder.hh"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tulk::convert {
namespace {

namespace fs = std::filesystem;

struct tmpdir : convert_test::temp_folder {
  // A reference to the base's folder, bound after the base is built. A copied tmpdir would still
  // refer to the original's folder, so pass it by reference.
  const fs::path& p = dir;
};

// A file that cannot be opened gives an empty vector rather than an error, so a comparison of two
// absent files would pass.
std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One downsampled slice of an 8-bit, one-channel cache file, read from the
// format's description rather than from the accumulator.
struct ds_record {
  std::vector<std::uint32_t> count;
  std::vector<std::uint8_t> max;
  std::vector<std::uint64_t> sum;
  std::vector<std::vector<std::uint8_t>> bitmaps;
};

struct cache_file {
  std::uint64_t version = 0;
  std::vector<ds_record> slices;
};

// The layout is an 8-byte version, then for each downsampled slice `n` 4-byte counts, `n` maxima
// of one byte and `n` 8-byte sums, followed by one bitmap for each input slice it covers. Numbers
// are copied in the machine's own byte order.
cache_file parse_u8_cache(const std::vector<std::uint8_t>& b, std::size_t n, std::uint32_t nz, std::uint32_t dz) {
  cache_file c;
  std::size_t at = 0;
  auto take = [&](void* dst, std::size_t len) {
    if (at + len > b.size()) throw std::runtime_error("short cache");
    // An empty bitmap has a length of 0 and its vector may hand out a null pointer, which memcpy
    // must not be given even for no bytes.
    if (len) std::memcpy(dst, b.data() + at, len);
    at += len;
  };
  take(&c.version, 8);
  for (std::uint32_t zd = 0; zd * dz < nz; ++zd) {
    ds_record r;
    r.count.resize(n);
    r.max.resize(n);
    r.sum.resize(n);
    take(r.count.data(), 4 * n);
    take(r.max.data(), n);
    take(r.sum.data(), 8 * n);
    // The last group can be shorter: with 5 slices taken 2 at a time, the third record is followed
    // by a single bitmap.
    for (std::uint32_t z = zd * dz; z < std::min(nz, (zd + 1) * dz); ++z) {
      // The first word of the 8-byte head is the bitmap's length in bytes; it is 0 for a slice
      // that got no tile.
      std::uint32_t head[2];
      take(head, 8);
      std::vector<std::uint8_t> bits(head[0]);
      take(bits.data(), head[0]);
      r.bitmaps.push_back(bits);
    }
    c.slices.push_back(r);
  }
  // Leftover bytes are a failure too, so a writer that appends something extra is caught as well
  // as one that stops early.
  EXPECT_EQ(at, b.size());
  return c;
}

std::shared_ptr<dshelper> make_u8(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz, std::uint32_t dx,
                                  std::uint32_t dy, std::uint32_t dz) {
  auto acc = dshelper::create_u8();
  acc->set_geometry({.nx = nx, .ny = ny, .nz = nz, .spp = 1, .dx = dx, .dy = dy, .dz = dz});
  return acc;
}

cache_file saved(dshelper& acc, const fs::path& dir) {
  // Writes the whole file each time, replacing the one from an earlier call in the same folder.
  acc.writecache(dir / "downsample", true);
  const auto& g = acc.geometry();
  return parse_u8_cache(slurp(dir / "downsample"), std::size_t{acc.dnx()} * acc.dny(), g.nz, g.dz);
}

TEST(Downsample, TileGivenTwiceCountsOnce) {
  tmpdir d;
  auto acc = make_u8(4, 2, 1, 2, 2, 1);
  const std::vector<std::uint8_t> tile{1, 2, 3, 4, 5, 6, 7, 8};
  acc->update(0, 0, 0, 4, 2, tile.data());
  acc->update(0, 0, 0, 4, 2, tile.data());
  // The version counts accepted tiles, so the repeated tile must leave it at 1.
  EXPECT_EQ(acc->version(), 1u);
  const auto c = saved(*acc, d.p);
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.slices[0].count, (std::vector<std::uint32_t>{4, 4}));
  EXPECT_EQ(c.slices[0].sum, (std::vector<std::uint64_t>{1 + 2 + 5 + 6, 3 + 4 + 7 + 8}));
  EXPECT_EQ(c.slices[0].max, (std::vector<std::uint8_t>{6, 8}));
  // One tile, its spare bits set: 0b1111'1111.
  EXPECT_EQ(c.slices[0].bitmaps[0], std::vector<std::uint8_t>{0xff});
}

TEST(Downsample, TilesStraddlingAVoxelAddUp) {
  tmpdir d;
  // dx = 3, tiles 4 wide: voxel column 1 takes input 3 from the first tile
  // and 4, 5 from the second.
  auto acc = make_u8(12, 1, 1, 3, 1, 1);
  const std::vector<std::uint8_t> a{10, 20, 30, 40}, b{50, 60, 70, 80}, c{90, 100, 110, 120};
  // The middle tile goes in first: the sums and maxima of a shared voxel must not depend on the
  // order of arrival.
  acc->update(0, 4, 0, 4, 1, b.data());
  acc->update(0, 0, 0, 4, 1, a.data());
  acc->update(0, 8, 0, 4, 1, c.data());
  const auto f = saved(*acc, d.p);
  EXPECT_EQ(f.slices[0].count, (std::vector<std::uint32_t>{3, 3, 3, 3}));
  EXPECT_EQ(f.slices[0].sum, (std::vector<std::uint64_t>{60, 40 + 50 + 60, 70 + 80 + 90, 100 + 110 + 120}));
  EXPECT_EQ(f.slices[0].max, (std::vector<std::uint8_t>{30, 60, 90, 120}));
}

TEST(Downsample, EdgeTilePastTheImageAddsNothingOutside) {
  tmpdir d;
  // 10 columns, tiles of 4: the last tile holds 2 image columns; the two
  // past the image carry 255 that must not be seen.
  auto acc = make_u8(10, 3, 1, 4, 2, 1);
  for (std::uint32_t x = 0; x < 10; x += 4)
    for (std::uint32_t y = 0; y < 3; y += 2) {
      std::vector<std::uint8_t> t(16, 1);
      for (std::uint32_t j = 0; j < 4; ++j)
        for (std::uint32_t i = 0; i < 4; ++i)
          if (x + i >= 10 || y + j >= 3) t[j * 4 + i] = 255;
      // The height passed is 2, so only the first 8 of the 16 values belong to the tile.
      acc->update(0, x, y, 4, 4 / 2, t.data());
    }
  const auto f = saved(*acc, d.p);
  // Full voxels hold 4 x 2 = 8 pixels. The last column has 2 image columns left and the lower row
  // 1 image row, which gives 4 and 4, and 2 in the corner.
  EXPECT_EQ(f.slices[0].count, (std::vector<std::uint32_t>{8, 8, 4, 4, 4, 2}));
  EXPECT_EQ(f.slices[0].max, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1}));
  EXPECT_TRUE(acc->finished(0));
}

TEST(Downsample, AverageOfFullEmptyAndUntouchedVoxels) {
  auto acc = make_u8(4, 1, 2, 2, 1, 1);
  const std::vector<std::uint8_t> full{255, 255, 0, 0};
  acc->update(0, 0, 0, 4, 1, full.data());
  std::promise<std::vector<std::uint16_t>> avg;
  // The MIP is not due (its version is current), so nothing is encoded.
  auto [v, mip] = acc->downsample(avg, {}, acc->version(), 0, 0);
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(mip);
  // A full-scale average maps to 65279 and a zero one to 0, while 65535 marks voxels that got no
  // pixels, here the whole second slice. Scaling up to 65535 would make bright voxels look like
  // empty ones.
  EXPECT_EQ(avg.get_future().get(), (std::vector<std::uint16_t>{65279, 0, 65535, 65535}));
  EXPECT_EQ(acc->max_value(), (std::pair<std::uint64_t, double>{255, 1.0}));
  std::promise<std::vector<std::uint16_t>> none;
  auto [v2, mip2] = acc->downsample(none, {}, 1, 1, 0);
  EXPECT_FALSE(mip2);
  // With nothing due the promise must still be fulfilled, with an empty vector, or a caller
  // waiting on the future would block.
  EXPECT_TRUE(none.get_future().get().empty());
}

TEST(Downsample, SixteenBitMultiChannelAtTheVoxelsOwnPlace) {
  auto acc = dshelper::create_u16();
  acc->set_geometry({.nx = 2, .ny = 1, .nz = 1, .spp = 2, .dx = 1, .dy = 1, .dz = 1});
  const std::vector<std::uint16_t> tile{65535, 0, 7, 9};  // channel 0 then channel 1
  acc->update(0, 0, 0, 2, 1, tile.data());
  std::promise<std::vector<std::uint16_t>> avg;
  acc->downsample(avg, {}, acc->version(), 0, 0);
  // Only the values of channel 0 appear, 65535 as 65279 and 0 as 0. Had the planes been mixed up,
  // the 7 or 9 of channel 1 would show here.
  EXPECT_EQ(avg.get_future().get(), (std::vector<std::uint16_t>{65279, 0}));
  EXPECT_EQ(acc->max_value().first, 65535u);
}

TEST(Downsample, MissingAndFinished) {
  auto acc = make_u8(10, 5, 1, 1, 1, 1);
  EXPECT_FALSE(acc->finished(0));
  const tile_origins all{{0, 0}, {4, 0}, {8, 0}, {0, 3}, {4, 3}, {8, 3}};
  EXPECT_EQ(acc->missing(0, 4, 3), all);
  EXPECT_FALSE(acc->finished(0));  // asking does not start the slice
  const std::vector<std::uint8_t> t(12, 5);
  acc->update(0, 4, 0, 4, 3, t.data());
  acc->update(0, 0, 3, 4, 3, t.data());
  // The remaining origins come row by row, whatever order the tiles were given in.
  EXPECT_EQ(acc->missing(0, 4, 3), (tile_origins{{0, 0}, {8, 0}, {4, 3}, {8, 3}}));
  // The list is obtained once, before the loop starts, so the updates inside it do not disturb the
  // iteration.
  for (auto [x, y] : acc->missing(0, 4, 3)) acc->update(0, x, y, 4, 3, t.data());
  EXPECT_TRUE(acc->missing(0, 4, 3).empty());
  EXPECT_TRUE(acc->finished(0));
  EXPECT_EQ(acc->version(), 6u);
}

TEST(Downsample, AnotherTileSizeIsRefusedNotFollowedPastTheBitmap) {
  auto acc = make_u8(12, 2, 1, 1, 1, 1);
  const std::vector<std::uint8_t> t(24, 1);
  acc->update(0, 0, 0, 4, 1, t.data());  // 3 x 2 tiles: one byte
  // Tiles of 8 x 1 would form a 2 x 2 grid, whose 4 bits also fit in one byte, so comparing bitmap
  // lengths alone would not notice the change.
  EXPECT_THROW(acc->missing(0, 8, 1), std::runtime_error);
  // On a grid of 1 x 1 tiles this would be tile 1 * 12 + 8 = 20, a bit in the third byte of a
  // bitmap that has one.
  EXPECT_THROW(acc->update(0, 8, 1, 1, 1, t.data()), std::runtime_error);
  acc->update(0, 0, 16, 4, 1, t.data());  // past the image: ignored
  EXPECT_EQ(acc->version(), 1u);
}

TEST(Downsample, CacheRoundTripAndInPlaceWrite) {
  tmpdir d;
  auto acc = make_u8(8, 4, 5, 2, 2, 1);
  std::vector<std::uint8_t> t(8 * 2);
  for (std::uint32_t z = 0; z < 5; ++z) {
    if (z == 2) continue;  // a BLACK slice: never updated
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(z * 16 + i);
    // Each slice gets just its upper tile, so the saved bitmaps are partly filled and the lower
    // tile at row 2 is still missing after loading.
    acc->update(z, 0, 0, 8, 2, t.data());
  }
  acc->writecache(d.p / "downsample", true);
  const auto first = slurp(d.p / "downsample");
  EXPECT_FALSE(fs::exists(d.p / "downsample.tmp"));

  auto back = make_u8(8, 4, 5, 2, 2, 1);
  back->loadcache(d.p / "downsample", 5);
  EXPECT_EQ(back->version(), acc->version());
  EXPECT_EQ(back->missing(0, 8, 2), (tile_origins{{0, 2}}));
  EXPECT_FALSE(back->finished(2));
  back->writecache(d.p / "again", true);
  // Loading and saving again must reproduce the file byte for byte, including the slice that was
  // never started.
  EXPECT_EQ(slurp(d.p / "again"), first);

  // One more tile, written in place, gives the file a full write would.
  acc->update(4, 0, 2, 8, 2, t.data());
  // Both accumulators get the same tile, so the in-place write of one can be compared with the
  // full write of the other.
  back->update(4, 0, 2, 8, 2, t.data());
  back->writecache(d.p / "downsample", false);
  acc->writecache(d.p / "full", true);
  EXPECT_EQ(slurp(d.p / "downsample"), slurp(d.p / "full"));
  const auto f = parse_u8_cache(slurp(d.p / "full"), 8, 5, 1);
  ASSERT_EQ(f.slices.size(), 5u);
  // The BLACK slice: an all-zero record and no bitmap.
  EXPECT_EQ(f.slices[2].count, std::vector<std::uint32_t>(8, 0));
  EXPECT_EQ(f.slices[2].bitmaps[0], std::vector<std::uint8_t>{});
}

TEST(Downsample, TruncatedCacheIsRefused) {
  tmpdir d;
  auto acc = make_u8(8, 4, 2, 1, 1, 1);
  std::vector<std::uint8_t> t(32, 3);
  acc->update(0, 0, 0, 8, 4, t.data());
  acc->update(1, 0, 0, 8, 4, t.data());
  acc->writecache(d.p / "downsample", true);
  const auto size = fs::file_size(d.p / "downsample");
  // The cuts must go from long to short, because resizing to a larger size would pad the file with
  // zeros instead of truncating it. The last one ends inside the 8-byte version.
  for (auto cut : {size - 1, size / 2, std::uintmax_t{4}}) {
    fs::resize_file(d.p / "downsample", cut);
    // A new accumulator for each cut, so that nothing read by an earlier failed load can affect
    // the next.
    auto back = make_u8(8, 4, 2, 1, 1, 1);
    try {
      back->loadcache(d.p / "downsample", 2);
      FAIL() << cut;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed to read downsample") << cut;
    }
  }
  auto none = make_u8(8, 4, 2, 1, 1, 1);
  EXPECT_THROW(none->loadcache(d.p / "absent", 2), std::runtime_error);
}

TEST(Downsample, MissingSpareBitsAreRepairedOnceAndSaved) {
  tmpdir d;
  // 3 tiles: bits 3..7 of the only byte are spare.
  auto acc = make_u8(12, 1, 1, 1, 1, 1);
  std::vector<std::uint8_t> t(4, 1);
  acc->update(0, 0, 0, 4, 1, t.data());
  acc->writecache(d.p / "downsample", true);
  auto bytes = slurp(d.p / "downsample");
  // The file ends with its only bitmap, so the last byte is that bitmap: bit 0 for the tile given,
  // bits 1 and 2 for the missing ones.
  bytes.back() = 0x01;  // spare bits lost
  {
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before it is loaded.
    std::ofstream(d.p / "downsample", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
  }
  auto back = make_u8(12, 1, 1, 1, 1, 1);
  back->loadcache(d.p / "downsample", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(back->missing(0, 4, 1), (tile_origins{{4, 0}, {8, 0}}));
  EXPECT_EQ(back->missing(0, 4, 1), (tile_origins{{4, 0}, {8, 0}}));
  // Two calls print one line, so the repair has to be kept in memory and not redone by each query.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fixpad 0x01 0xf8\n");
  back->writecache(d.p / "downsample", false);
  // No tile was added since loading, yet the in-place write must store the repaired byte: 0x01 |
  // 0xf8 = 0xf9.
  EXPECT_EQ(slurp(d.p / "downsample").back(), 0xf9);
}

TEST(Downsample, EightThreadsOnOneTileCountItOnce) {
  tmpdir d;
  for (int round = 0; round < 20; ++round) {
    auto acc = make_u8(64, 64, 1, 4, 4, 1);
    const std::vector<std::uint8_t> t(64 * 64, 2);
    std::vector<std::thread> th;
    // The threads share the accumulator and the read-only tile by reference, so all are joined
    // before either leaves scope and before the version is read.
    for (int i = 0; i < 8; ++i) th.emplace_back([&] { acc->update(0, 0, 0, 64, 64, t.data()); });
    for (auto& x : th) x.join();
    ASSERT_EQ(acc->version(), 1u);
    const auto f = saved(*acc, d.p);
    // Each of the 16 x 16 voxels covers 16 pixels of value 2, hence a count of 16 and a sum of 32;
    // a tile counted twice would double both.
    ASSERT_EQ(f.slices[0].count, std::vector<std::uint32_t>(256, 16));
    ASSERT_EQ(f.slices[0].sum, std::vector<std::uint64_t>(256, 32));
  }
}

TEST(Downsample, GeometryRefusals) {
  auto acc = dshelper::create_u8();
  try {
    acc->set_geometry({.nx = 100000, .ny = 1, .nz = 1, .spp = 1, .dx = 65535, .dy = 1, .dz = 1});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "downsample factor too large");
  }
  EXPECT_THROW(acc->set_geometry({.nx = 1, .ny = 1, .nz = 1, .spp = 1, .dx = 1, .dy = 0, .dz = 1}),
               std::runtime_error);
  // The largest accepted factor, set on the same object that refused two geometries, so a refusal
  // must leave it usable.
  acc->set_geometry({.nx = 100000, .ny = 1, .nz = 1, .spp = 1, .dx = 65534, .dy = 1, .dz = 1});
  const std::vector<std::uint8_t> row(100000, 255);
  acc->update(0, 0, 0, 100000, 1, row.data());
  std::promise<std::vector<std::uint16_t>> avg;
  acc->downsample(avg, {}, 1, 0, 0);
  // The two voxels cover 65534 and 34466 pixels, all 255. Both must average to full scale, so
  // neither the large sum nor the partial last voxel may distort the result.
  EXPECT_EQ(avg.get_future().get(), (std::vector<std::uint16_t>{65279, 65279}));
}

}  // namespace
}  // namespace tulk::convert
