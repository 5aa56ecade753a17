// The canvas's shared GL objects over the recording provider: the fixed
// geometry made once and deleted by the last user, cube textures taken
// from the cube's padded rows as they are (no copy), one texture per
// record shared by its users, freed records handed out again, and the
// debug lines of names left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fix/viewer-shared.hh"
#include "recording-gl-funcs.hh"
#include "testutil/debug-lines.hh"

namespace {

using F = tulk_test::RecordingFuncs;
using lines = std::vector<std::string>;
using tulk_test::gl_log;

// The recording log is shared by all tests and outlives each of them, so it is reset before every
// test; the literal GL names expected below, counted from 1, rely on that.
class Shared : public ::testing::Test {
 protected:
  void SetUp() override { gl_log().reset(); }
};

// One initialize makes the objects and a second only adds a user. The log is emptied by take(), so
// each expectation covers just the calls since the one before it.
TEST_F(Shared, GeometryIsMadeOnceAndDeletedByTheLastUser) {
  tulk::fix::ViewerShared<F> s;
  s.initialize();
  // The buffer size follows from the geometry table: 132 vertices of three 4-byte floats are 132 *
  // 12 = 1584 bytes, and 12 is also the attribute's stride.
  EXPECT_EQ(gl_log().take(), (lines{"init", "glGenBuffers(1) -> 1", "glBindBuffer(GL_ARRAY_BUFFER, 1)",
                                    "glBufferData(GL_ARRAY_BUFFER, 1584, data, GL_STATIC_DRAW)",
                                    "glGenVertexArrays(1) -> 2", "glBindVertexArray(2)",
                                    "glEnableVertexAttribArray(0)", "glVertexAttribPointer(0, 3, GL_FLOAT, false, 12, 0)",
                                    "glGetError()"}));
  s.initialize();
  EXPECT_EQ(gl_log().take(), lines{"init"});
  EXPECT_EQ(s.users(), 2);
  // This takes the users from 2 to 1, so the geometry must stay for the one that is left.
  s.deinitialize();
  EXPECT_EQ(gl_log().take(), lines{});
  s.deinitialize();
  EXPECT_EQ(gl_log().take(), (lines{"glDeleteBuffers(1)", "glDeleteVertexArrays(2)"}));
  s.deinitialize();  // one teardown too many changes nothing
  EXPECT_EQ(gl_log().take(), lines{});
}

// Pins the table by position, since a shape is found by its index: the corners from 0, the mark
// segments as pairs of ends in 4 to 59, zeros in 60 to 99, and 32 points of the unit circle from
// 100.
TEST_F(Shared, TheGeometryTable) {
  const auto v = tulk::fix::viewer_shared_PRIV::geometry();
  ASSERT_EQ(v.size(), 132u);
  using P = std::array<float, 3>;
  EXPECT_EQ(v[0], (P{-1, 1, 0}));
  EXPECT_EQ(v[3], (P{1, -1, 0}));
  EXPECT_EQ(v[4], (P{1, 0, 0}));  // the first mark segment, (1, 0)-(0, 1)
  EXPECT_EQ(v[5], (P{0, 1, 0}));
  EXPECT_EQ(v[58], (P{0.707f, 1, 0}));  // the last, (0.707, 1)-(1, 1)
  EXPECT_EQ(v[59], (P{1, 1, 0}));
  for (std::size_t i = 60; i < 100; ++i) EXPECT_EQ(v[i], (P{0, 0, 0})) << i;
  EXPECT_EQ(v[100], (P{1, 0, 0}));
  // Point 108 is the eighth step of 32 round the circle, a quarter turn. Its x comes near zero
  // without having to hit it exactly, hence the tolerance.
  EXPECT_NEAR(v[108][0], 0, 1e-7);  // a quarter turn
  EXPECT_EQ(v[108][1], 1);
  for (std::size_t i = 100; i < 132; ++i) EXPECT_NEAR(std::hypot(v[i][0], v[i][1]), 1, 1e-6) << i;
}

// The texture's width is the padded row length in voxels and not the cube's own width, which is
// what lets the cube's memory be uploaded without repacking.
TEST_F(Shared, CubeTexturesTakeThePaddedRowsAsTheyAre) {
  tulk::fix::ViewerShared<F> s;
  s.initialize();
  gl_log().take();
  struct row {
    tulk::cube_type type;
    std::array<std::uint32_t, 3> sizes;
    std::string image;  // the glTexImage3D line, "" for no texture
  };
  // Rows fill up to a multiple of 8 bytes. Five u16 voxels take 10 bytes, padded to 16, so the
  // texture is 8 wide; three floats take 12 bytes, padded to 16, so it is 4 wide.
  const row rows[] = {
      // 101 bytes per row are padded to 104: the texture is 104 wide.
      {tulk::cube_type::u8, {101, 7, 3}, "glTexImage3D(GL_TEXTURE_3D, 0, GL_R8, 104, 7, 3, 0, GL_RED, GL_UNSIGNED_BYTE, data)"},
      {tulk::cube_type::u16, {5, 2, 2}, "glTexImage3D(GL_TEXTURE_3D, 0, GL_R16, 8, 2, 2, 0, GL_RED, GL_UNSIGNED_SHORT, data)"},
      {tulk::cube_type::f32, {3, 1, 1}, "glTexImage3D(GL_TEXTURE_3D, 0, GL_R32F, 4, 1, 1, 0, GL_RED, GL_FLOAT, data)"},
      {tulk::cube_type::i16, {4, 4, 4}, ""},
      {tulk::cube_type::u32, {4, 4, 4}, ""},
  };
  // Indices count from 1 because 0 stands for "no texture". A cube type without a texture still
  // uses up an index, so the expected value grows on every row.
  int expected_index = 1;
  for (const auto& r : rows) {
    tulk::cube c(r.type, r.sizes);
    const int i = s.getTexture(c);
    EXPECT_EQ(i, expected_index++);
    const auto calls = gl_log().take();
    if (r.image.empty()) {
      EXPECT_EQ(calls, lines{}) << static_cast<int>(r.type);
      // The record exists but holds GL name 0, so later code can tell that there is nothing to
      // bind or delete.
      EXPECT_EQ(s.textures()[static_cast<std::size_t>(i)].tex, 0u);
    } else {
      const GLuint t = s.textures()[static_cast<std::size_t>(i)].tex;
      const std::string name = std::to_string(t);
      EXPECT_EQ(calls, (lines{"glGenTextures(1) -> " + name, "glActiveTexture(GL_TEXTURE1)",
                              "glBindTexture(GL_TEXTURE_3D, " + name + ")",
                              "glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR)",
                              "glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR)",
                              "glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE)",
                              "glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE)",
                              "glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE)", r.image,
                              "glGetError()"}));
    }
  }
  // The last user's deinitialize also deletes textures whose records were never released. Names 1
  // and 2 went to the geometry, so the three textures are 3, 4 and 5; the two records without a
  // texture add no call.
  auto leftovers = tulk_test::capture_debug([&] { s.deinitialize(); });
  EXPECT_EQ(gl_log().take(), (lines{"glDeleteBuffers(1)", "glDeleteVertexArrays(2)", "glDeleteTextures(3)",
                                    "glDeleteTextures(4)", "glDeleteTextures(5)"}));
  EXPECT_EQ(leftovers, lines{});
}

// Two requests for the same cube give two records, so releasing one leaves the other in use.
TEST_F(Shared, ARecordLivesUntilItsLastUseAndIsHandedOutAgain) {
  tulk::fix::ViewerShared<F> s;
  s.initialize();
  tulk::cube c(tulk::cube_type::u8, {8, 8, 8});
  const int a = s.getTexture(c);
  const int b = s.getTexture(c);
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  const GLuint tex_a = s.textures()[1].tex;
  gl_log().take();
  s.release_texture(a);
  EXPECT_EQ(gl_log().take(), lines{"glDeleteTextures(" + std::to_string(tex_a) + ")"});
  s.release_texture(a);  // a second release of a freed record does nothing
  s.release_texture(0);  // "no texture"
  EXPECT_EQ(gl_log().take(), lines{});
  // The freed index 1 is used before the list grows. With 1 and 2 both taken again, the next
  // request gets 3.
  EXPECT_EQ(s.getTexture(c), a);
  EXPECT_EQ(s.getTexture(c), 3);
  s.deinitialize();
}

TEST_F(Shared, AViewsNextCubeOfTheSameLayoutReusesItsTexture) {
  tulk::fix::ViewerShared<F> s;
  s.initialize();
  const tulk::cube a(tulk::cube_type::u16, {5, 4, 3}), b(tulk::cube_type::u16, {5, 4, 3}),
      wider(tulk::cube_type::u16, {9, 4, 3}), bytes(tulk::cube_type::u8, {10, 4, 3});
  // Slot 0 holds no texture, so there is nothing to reuse and a new record is made.
  int slot = s.replaceTexture(0, a);
  ASSERT_EQ(slot, 1);
  const std::string name = std::to_string(s.textures()[1].tex);
  gl_log().take();
  // Same type and padded size (5 u16 voxels pad to rows of 8), used by
  // this view alone: written in place.
  EXPECT_EQ(s.replaceTexture(slot, b), 1);
  EXPECT_EQ(gl_log().take(),
            (lines{"glActiveTexture(GL_TEXTURE1)", "glBindTexture(GL_TEXTURE_3D, " + name + ")",
                   "glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, 8, 4, 3, GL_RED, GL_UNSIGNED_SHORT, data)",
                   "glGetError()"}));
  // Another layout: a new texture, the old one deleted.
  slot = s.replaceTexture(slot, wider);
  // The old texture goes first, so its delete is the first call. The image call is the last but
  // one because glGetError follows it.
  auto calls = gl_log().take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "glDeleteTextures(" + name + ")");
  EXPECT_EQ(calls[calls.size() - 2],
            "glTexImage3D(GL_TEXTURE_3D, 0, GL_R16, 12, 4, 3, 0, GL_RED, GL_UNSIGNED_SHORT, data)");
  // Another type of the same byte width is another layout too.
  slot = s.replaceTexture(slot, bytes);
  calls = gl_log().take();
  // Ten one-byte voxels pad to a row of 16 bytes, which is 16 voxels wide.
  EXPECT_EQ(calls[calls.size() - 2],
            "glTexImage3D(GL_TEXTURE_3D, 0, GL_R8, 16, 4, 3, 0, GL_RED, GL_UNSIGNED_BYTE, data)");
  s.deinitialize();
}

TEST_F(Shared, NamesLeftAtDestructionAreReported) {
  // The object lives inside the lambda so that its destructor runs while the debug lines are still
  // being captured. The first line comes from making the texture, the other two from the
  // destructor.
  lines printed = tulk_test::capture_debug([] {
    tulk::fix::ViewerShared<F> s;
    s.initialize();
    s.getTexture(tulk::cube(tulk::cube_type::u8, {8, 8, 8}));
  });
  EXPECT_EQ(printed, (lines{"update tex 17 8 8 8", "shared geometry not deleted", "cube tex not deleted"}));
}

TEST_F(Shared, AnUnusableTableFailsTheInitialisation) {
  gl_log().init_ok = false;
  tulk::fix::ViewerShared<F> s;
  // The inner catch checks the message and then rethrows, so that EXPECT_THROW can still see the
  // exception and check its type.
  EXPECT_THROW(
      {
        try {
          s.initialize();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "failed to initialize opengl functions");
          throw;
        }
      },
      std::runtime_error);
  // A failed initialize does not count as a user, so the deinitialize that follows has nothing to
  // tear down and makes no GL call.
  EXPECT_EQ(s.users(), 0);
  s.deinitialize();
  EXPECT_EQ(gl_log().take(), lines{"init failed"});
}

}  // namespace
