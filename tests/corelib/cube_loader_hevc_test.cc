// HEVC cubes made by the x265 CLI at test time (lossless, monochrome).
#include <gtest/gtest.h>

#include <thread>

#include "cube_loader_fixtures.hh"
#include "testutil/stderr-capture.hh"
#include "testutil/temp-dir.hh"

namespace fx = cube_fixtures;

namespace {

// Each test gets its own fixture object and directory, so names may repeat between tests. Two
// encodes in one test need different names, or the second overwrites the first.
class HevcCube : public testing::Test {
 protected:
  tulk_test::TempDir dir{"tulk-hevc"};

  // x265 of the volume: lossless, 4:0:0 unless csp is given. x265 needs
  // pictures of at least one CTU (64 x 64).
  fx::fs::path encode(const std::string& name, const fx::volume& v, std::vector<std::string> extra = {},
                      const std::string& csp = "i400") {
    const auto raw = dir / (name + ".raw");
    // Raw video has no header, so the layout written must match --input-csp. With chroma left out
    // or added, every picture after the first would be read from the wrong offset.
    if (csp == "i400")
      fx::write_luma(raw, v);
    else
      fx::write_i420(raw, v);
    const auto out = dir / name;
    std::vector<std::string> args{"--input",       raw.string(), "--input-res", std::to_string(v.w) + "x" + std::to_string(v.h),
                                  "--fps",         "25",         "--input-csp", csp,
                                  "--input-depth", std::to_string(v.bits), "--output-depth", std::to_string(v.bits),
                                  "--lossless",    "--no-progress", "--log-level", "error",
                                  "--frame-threads", "1", "--no-wpp",
                                  "-o",            out.string()};
    // Options of a single test go after the common ones.
    args.insert(args.end(), extra.begin(), extra.end());
    fx::run_ok("x265", args);
    return out;
  }
};

// A failed ASSERT leaves only this function, but that is enough to keep the loops from indexing a
// cube of another type or size. Values are compared unscaled: 12-bit samples stay 0 to 4095 in the
// 16-bit cube.
void expect_voxels(const fx::loaded& c, const fx::volume& v) {
  ASSERT_EQ(c.type, tulk::cube_type::u16);
  ASSERT_EQ(c.sizes, (std::array<std::int32_t, 3>{std::int32_t(v.w), std::int32_t(v.h), std::int32_t(v.d)}));
  // Counting gives one failure with the number of wrong voxels instead of a message for each.
  std::size_t wrong = 0;
  for (unsigned z = 0; z < v.d; ++z)
    for (unsigned y = 0; y < v.h; ++y)
      for (unsigned x = 0; x < v.w; ++x) wrong += c.at(x, y, z) != v.at(x, y, z);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(HevcCube, TwelveBitMonochromeGivesTheInputValues) {
  const fx::volume v = fx::make_volume(256, 256, 16, 12);
  const auto c = fx::load_file(encode("c.hevc", v));
  ASSERT_TRUE(c);
  expect_voxels(*c, v);
}

// Coded widths are multiples of the smallest coding block, so 250 is coded as 256 and the stream
// carries a window that cuts off 6 columns. Without the crop the size check would see 256.
TEST_F(HevcCube, ConformanceWindowCropsTheWidth) {
  const fx::volume v = fx::make_volume(250, 64, 3, 12, 2);
  const auto c = fx::load_file(encode("w250.hevc", v));
  ASSERT_TRUE(c);
  expect_voxels(*c, v);
}

// With three B pictures in a row, picture 4 is coded before 1, 2 and 3. Slices taken in coding
// order would land at the wrong z and differ from the input.
TEST_F(HevcCube, BFramesComeOutInPictureOrder) {
  const fx::volume v = fx::make_volume(64, 64, 9, 12, 3);
  const auto p = encode("b.hevc", v, {"--bframes", "3", "--b-adapt", "0", "--keyint", "16"});
  const auto c = fx::load_file(p);
  ASSERT_TRUE(c);
  expect_voxels(*c, v);
}

TEST_F(HevcCube, EndOfSequenceUnitsAreDropped) {
  const fx::volume v = fx::make_volume(64, 64, 3, 10, 4);
  std::string bytes = tulk_test::read_file(encode("e.hevc", v));
  const auto plain = fx::load_bytes("plain.hevc", bytes);
  // The length is explicit because the literal starts with zero bytes, which would otherwise end
  // the string at once.
  bytes += std::string("\0\0\1\x48\x01", 5);  // end of sequence
  const auto eos = fx::load_bytes("eos.hevc", bytes);
  ASSERT_TRUE(plain && eos);
  // Comparing with the plain load shows that the extra unit changes nothing; comparing with the
  // input as well rules out that both are wrong in the same way.
  EXPECT_EQ(plain->voxels, eos->voxels);
  expect_voxels(*eos, v);
}

TEST_F(HevcCube, ChromaStreamsKeepTheirLumaPlanes) {
  const fx::volume v = fx::make_volume(80, 64, 3, 12, 5);
  const auto c = fx::load_file(encode("yuv.hevc", v, {}, "i420"));
  ASSERT_TRUE(c);
  expect_voxels(*c, v);
}

TEST_F(HevcCube, EightBitStreamIsRefused) {
  const fx::volume v = fx::make_volume(64, 64, 2, 8);
  const auto p = encode("c8.hevc", v);
  // Capturing starts after the encode, so the text holds only what loading prints. It is compared
  // exactly, and a reworded message in the loader needs the same change here.
  tulk_test::stderr_capture err;
  EXPECT_FALSE(fx::load_file(p));
  EXPECT_EQ(err.take(), "err not 16bit\n");
}

TEST_F(HevcCube, FieldCodedStreamIsRefused) {
  const fx::volume v = fx::make_volume(64, 64, 4, 12);
  const auto p = encode("f.hevc", v, {"--interlace", "tff"});
  tulk_test::stderr_capture err;
  EXPECT_FALSE(fx::load_file(p));
  EXPECT_EQ(err.take(), "err 4\n");
}

// Decoders set up and free the library's process-wide tables under one
// mutex; loaders on several threads still decode alike.
TEST_F(HevcCube, LoadersOnSeveralThreads) {
  const fx::volume v = fx::make_volume(64, 64, 4, 12, 6);
  const std::string bytes = tulk_test::read_file(encode("t.hevc", v));
  // x265's lossless inter pictures of this volume drift from the input
  // (libavcodec decodes them to the same values as libde265): the threads
  // are compared with one load on this thread.
  const auto one = fx::load_bytes("t.hevc", bytes);
  // Checked before any thread exists: a failed ASSERT returns from the test, and destroying a
  // thread that was not joined ends the process.
  ASSERT_TRUE(one);
  // Sized in advance, so each thread keeps a valid reference to an element of its own and needs no
  // lock.
  std::vector<std::optional<fx::loaded>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&] {
      // Repeated loads make the set-up and release of decoders overlap between the threads.
      for (int i = 0; i < 5; ++i) g = fx::load_bytes("t.hevc", bytes);
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->voxels, one->voxels);
  }
}

// Input without any unit is valid and gives a cube of no voxels, unlike the garbage below, which
// gives no cube at all.
TEST(HevcFiles, EmptyInputIsAnEmptyCube) {
  for (const std::string& bytes : {std::string(), std::string("\0\0\0\0", 4)}) {
    const auto c = fx::load_bytes("e.hevc", bytes);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->type, tulk::cube_type::u16);
    EXPECT_EQ(c->sizes, (std::array<std::int32_t, 3>{0, 0, 0}));
  }
}

TEST(HevcFiles, GarbageGivesAnInvalidLoader) {
  const std::string cases[] = {
      std::string("\0\0\1\x40\x01\xff\xff\xff", 8),           // a parameter set of noise
      std::string("\0\0\1\x26\x01\xaf\x00\x11\x22\x33", 10),  // a slice without parameter sets
  };
  // A start code makes these count as streams with content, and the failure must show as an
  // invalid loader, since an exception would fail the test.
  for (const auto& bytes : cases) EXPECT_FALSE(fx::load_bytes("g.hevc", bytes));
}

}  // namespace
