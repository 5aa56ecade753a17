// WebM/VP9 cubes made by vpxenc at test time (lossless), checked with
// mkvinfo and against vpxdec's raw output; odd files from a small muxer.
#include <gtest/gtest.h>

#include <stdexcept>

#include "corelib/detail/cube-loader-vp9.hh"
#include "corelib/streambuf.hh"
#include "cube_loader_fixtures.hh"
#include "testutil/heap-peak.hh"
#include "testutil/temp-dir.hh"

namespace fx = cube_fixtures;

namespace {

class WebmCube : public testing::Test {
 protected:
  tulk_test::TempDir dir{"tulk-webm"};

  // The volume encoded by vpxenc as dir/name.
  fx::fs::path encode(const std::string& name, const fx::volume& v) {
    const auto p = dir / name;
    fx::vpxenc(p, v);
    return p;
  }
};

// With map16to12 the volume holds 12-bit codes and the cube must hold what tulk16to12_decode makes
// of them. Otherwise the two are compared directly. A wrong size ends the helper before any voxel
// is indexed.
void expect_voxels(const fx::loaded& c, const fx::volume& v, bool map16to12 = false) {
  ASSERT_EQ(c.sizes, (std::array<std::int32_t, 3>{std::int32_t(v.w), std::int32_t(v.h), std::int32_t(v.d)}));
  std::size_t wrong = 0;
  for (unsigned z = 0; z < v.d; ++z)
    for (unsigned y = 0; y < v.h; ++y)
      for (unsigned x = 0; x < v.w; ++x) {
        const std::uint16_t want = map16to12 ? tulk16to12_decode(v.at(x, y, z)) : v.at(x, y, z);
        wrong += c.at(x, y, z) != want;
      }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(WebmCube, EightBitVoxelsEqualVpxdecOutput) {
  const fx::volume v = fx::make_volume(64, 48, 5, 8);
  const auto p = encode("c8.webm", v);
  EXPECT_NE(fx::run_ok("mkvinfo", {p.string()}).find("Codec ID: V_VP9"), std::string::npos);
  const auto c = fx::load_file(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, tulk::cube_type::u8);
  // Two comparisons separate the causes of a failure: this one holds the loader to the reference
  // decoder, the next shows that encoding lost nothing.
  expect_voxels(*c, fx::luma_of_i420(fx::vpxdec_raw(p), 64, 48, 8));
  expect_voxels(*c, v);  // lossless
}

TEST_F(WebmCube, TwelveBitCodesWithoutTheTagStayRaw) {
  const fx::volume v = fx::make_volume(40, 24, 4, 12, 7);
  const auto p = encode("c12.webm", v);
  const auto c = fx::load_file(p);
  ASSERT_TRUE(c);
  // Without the tag the codes stay within 0..4095 and are simply stored in 16-bit voxels.
  EXPECT_EQ(c->type, tulk::cube_type::u16);
  expect_voxels(*c, fx::luma_of_i420(fx::vpxdec_raw(p), 40, 24, 12));
}

TEST_F(WebmCube, TheTagMapsTwelveBitCodesToSixteenBits) {
  fx::volume v = fx::make_volume(40, 24, 3, 12, 9);
  // These two are the voxels (0,0,0) and (1,0,0), set to known codes so that the mapped values can
  // be checked as plain numbers at the end.
  v.v[0] = 4095;  // the largest code
  v.v[1] = 1024;
  const auto p = encode("c16.webm", v);
  fx::add_16to12_tag(p);
  EXPECT_NE(fx::run_ok("mkvinfo", {"--all", p.string()}).find("Name: Tulk16to12"), std::string::npos);
  // The loader is made directly here because is_16to12 cannot be asked of the cube that load_file
  // returns. The stream is declared first and so outlives the loader that reads from it.
  auto file = tulk::make_streambuf(p.c_str());
  WebmLoader loader(*file);
  EXPECT_TRUE(loader.is_16to12());
  const auto c = fx::load_file(p);
  ASSERT_TRUE(c);
  // The tag leaves the pictures alone, so vpxdec still gives the 12-bit codes and the mapping is
  // applied to the expected side.
  expect_voxels(*c, fx::luma_of_i420(fx::vpxdec_raw(p), 40, 24, 12), true);
  EXPECT_EQ(c->at(0, 0, 0), 65504);
  EXPECT_EQ(c->at(1, 0, 0), 1025);
}

// The pairs lie at the places where the step changes. Codes up to 1023 map to themselves; from
// 1024 to 1535, 511 codes cover 1022 values, a step of 2; from 1536 to 2047 they cover 2044, a
// step of 4.
TEST(Webm16to12, TableOfCodes) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 0}, {1023, 1023}, {1024, 1025}, {1535, 2047}, {1536, 2050}, {2047, 4094}, {2048, 4100}, {4095, 65504},
  };
  for (auto [code, value] : cases) EXPECT_EQ(tulk16to12_decode(code), value) << code;
}

TEST_F(WebmCube, Vp8FileGivesAnInvalidLoader) {
  const fx::volume v = fx::make_volume(32, 16, 2, 8);
  const auto raw = dir / "v8.yuv";
  fx::write_i420(raw, v);
  const auto p = dir / "vp8.webm";
  fx::run_ok("vpxenc", {"--codec=vp8", "-w", "32", "-h", "16", "--i420", "--quiet", "--passes=1", "-o", p.string(),
                        raw.string()});
  EXPECT_NE(fx::run_ok("mkvinfo", {p.string()}).find("V_VP8"), std::string::npos);
  // Another codec in a well-formed file is reported by an empty result and not by an exception.
  EXPECT_FALSE(fx::load_file(p));
}

TEST_F(WebmCube, LacedFramesCountAsSlices) {
  const fx::volume v = fx::make_volume(32, 16, 5, 8, 3);
  const auto ivf = dir / "l.ivf";
  fx::vpxenc(ivf, v, true);
  const auto f = fx::ivf_frames(ivf);
  ASSERT_EQ(f.size(), 5u);
  // Five frames go into three blocks of two, one and two. A loader that counted blocks would
  // report a depth of 3 and fail the size check.
  const std::string webm = fx::mux_webm({"V_VP9", 32, 16, {{f[0], f[1]}, {f[2]}, {f[3], f[4]}}});
  const auto c = fx::load_bytes("laced.webm", webm);
  ASSERT_TRUE(c);
  expect_voxels(*c, v);
  // the same file from disk, where mkvinfo sees the laces
  tulk_test::write_file(dir / "laced.webm", webm);
  EXPECT_NE(fx::run_ok("mkvinfo", {"-v", (dir / "laced.webm").string()}).find("V_VP9"), std::string::npos);
  ASSERT_TRUE(fx::load_file(dir / "laced.webm"));
}

TEST_F(WebmCube, PictureOfAnotherSizeThanTheTrack) {
  const fx::volume v = fx::make_volume(32, 16, 2, 8);
  const auto ivf = dir / "s.ivf";
  fx::vpxenc(ivf, v, true);
  const auto f = fx::ivf_frames(ivf);
  // The track claims a height of 8 while the encoded pictures are 16 high.
  const std::string webm = fx::mux_webm({"V_VP9", 32, 8, {{f[0]}, {f[1]}}});
  try {
    fx::load_bytes("size.webm", webm);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to decode frame: size mismatch");
  }
}

TEST_F(WebmCube, FewerPicturesThanFramesFailTheLoad) {
  const fx::volume v = fx::make_volume(64, 48, 5, 8);
  const auto ivf = dir / "a.ivf";
  fx::vpxenc(ivf, v, true, true);
  std::vector<std::vector<std::string>> blocks;
  // The second argument asks for superframes taken apart, so their parts become blocks of their
  // own. Some parts show no picture, which leaves fewer pictures than blocks; the check that
  // follows makes sure that the encoder produced such a case.
  for (auto& frame : fx::ivf_frames(ivf, true)) blocks.push_back({frame});
  ASSERT_GT(blocks.size(), 5u) << "vpxenc wrote no superframe";
  // Whole superframes: one picture each.
  std::vector<std::vector<std::string>> whole;
  for (auto& frame : fx::ivf_frames(ivf)) whole.push_back({frame});
  // The same frames kept whole pass through the same muxer and load, so the failure below comes
  // from the splitting alone.
  const auto c = fx::load_bytes("whole.webm", fx::mux_webm({"V_VP9", 64, 48, whole}));
  ASSERT_TRUE(c);
  expect_voxels(*c, v);
  try {
    fx::load_bytes("split.webm", fx::mux_webm({"V_VP9", 64, 48, blocks}));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to decode frame: missing frames");
  }
}

TEST(WebmFiles, ThatAreNotCubesGiveInvalidLoaders) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not ebml", "PNG\r\n\x1a\n and more"},
      {"no frames", fx::mux_webm({"V_VP9", 8, 8, {}})},
      {"other codec", fx::mux_webm({"V_AV1", 8, 8, {{"xyz"}}})},
  };
  // None of these may throw: the caller gets an empty result, even for a VP9 track without frames.
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(fx::load_bytes("x.webm", bytes)) << what;
}

// Sizes a few bytes claim: not WebM files, and nothing is allocated for
// them.
TEST(WebmFiles, AnElementBeyondTheEndOfTheFile) {
  const std::string ebml("\x1A\x45\xDF\xA3", 4);
  // The length is given because the literal contains zero bytes, at which the plain constructor
  // would stop.
  const std::string doc_type_of_4_GiB = std::string("\x42\x82\x01\x00\x00\x01\x00\x00\x00\x00", 10) + "webm";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"doc type of 4 GiB", ebml + "\x8E" + doc_type_of_4_GiB},
      {"header of 64 GiB", ebml + std::string("\x01\x00\x00\x10\x00\x00\x00\x00", 8) + doc_type_of_4_GiB},
  };
  for (const auto& c : cases) {
    // The watch starts before the load, and the limit is 2^20 bytes. Reserving the claimed 4 or 64
    // GiB before checking it against the stream would go far past that.
    const tulk_test::peak_watch watch;
    EXPECT_FALSE(fx::load_bytes("big.webm", c.bytes)) << c.what;
    EXPECT_LT(watch.growth(), std::size_t{1} << 20) << c.what;
  }
}

TEST(WebmFiles, AFrameBeyondTheEndOfTheFile) {
  std::string webm = fx::mux_webm({"V_VP9", 8, 8, {{"0123456789"}}});
  // Cut inside the frame; the block's size still claims all of it.
  webm.resize(webm.size() - 5);
  try {
    fx::load_bytes("cut.webm", webm);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The headers are intact, so the file passes as a cube and the shortage shows as a thrown read
    // error and not as an empty result.
    EXPECT_STREQ(e.what(), "Failed to read frame.");
  }
}

}  // namespace
