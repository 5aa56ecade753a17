// The framebuffer and vertex-array wrappers over the recording provider:
// the GL calls of create and destroy, the failures create reports, and the
// debug lines of a wrapper destroyed while it still holds GL names.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fix/gl-framebuffer.hh"
#include "fix/gl-shader.hh"
#include "fix/gl-vertex-array.hh"
#include "fix/gl-vertex.hh"
#include "fix/vertex-array-manager.hh"
#include "recording-gl-funcs.hh"
#include "testutil/debug-lines.hh"
#include "testutil/stream-check.hh"

namespace {

using F = tulk_test::RecordingFuncs;
using lines = std::vector<std::string>;
using tulk_test::gl_log;

// Errors, statuses and init results set by one test live in the shared log, so the reset keeps
// them from reaching the next test and starts the GL names at 1 again.
class Wrappers : public ::testing::Test {
 protected:
  void SetUp() override { gl_log().reset(); }
};

// A source loader for the shader cases: every path has a one-line body.
struct one_source {
  // The path is ignored, so the shader cases need no files on disk.
  std::string load(const char*) const { return "#version 330 core\nvoid main() {}\n"; }
};

// Follows one framebuffer through create, resize and destroy. Storage is allocated with null data,
// and completeness is checked last, once both textures are attached and the draw buffer is set.
TEST_F(Wrappers, FramebufferCreate) {
  tulk::gl::Framebuffer<F> fb;
  fb.create(864, 656);
  EXPECT_EQ(gl_log().take(),
            (lines{
                "init",
                "glGenFramebuffers(1) -> 1",
                "glGenTextures(2) -> 2, 3",
                "glBindTexture(GL_TEXTURE_2D, 2)",
                "glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST)",
                "glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST)",
                "glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, 864, 656, 0, GL_DEPTH_STENCIL, "
                "GL_UNSIGNED_INT_24_8, null)",
                "glGetError()",
                "glBindTexture(GL_TEXTURE_2D, 3)",
                "glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST)",
                "glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST)",
                "glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 864, 656, 0, GL_RGBA, GL_UNSIGNED_BYTE, null)",
                "glGetError()",
                "glBindFramebuffer(GL_FRAMEBUFFER, 1)",
                "glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 2, 0)",
                "glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 3, 0)",
                "glDrawBuffers(1, GL_COLOR_ATTACHMENT0)",
                "glCheckFramebufferStatus(GL_FRAMEBUFFER)",
            }));
  // The names follow the order of generation: the framebuffer takes 1, then the depth texture 2
  // and the colour texture 3.
  EXPECT_EQ(fb.name(), 1u);
  EXPECT_EQ(fb.depth_texture(), 2u);
  EXPECT_EQ(fb.color_texture(), 3u);

  // A resize gives the same texture names new storage. The attachments refer to those names, so
  // nothing has to be attached again and the filter settings stay as they were.
  fb.resize(880, 672);
  EXPECT_EQ(gl_log().take(),
            (lines{
                "glBindTexture(GL_TEXTURE_2D, 2)",
                "glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, 880, 672, 0, GL_DEPTH_STENCIL, "
                "GL_UNSIGNED_INT_24_8, null)",
                "glBindTexture(GL_TEXTURE_2D, 3)",
                "glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 880, 672, 0, GL_RGBA, GL_UNSIGNED_BYTE, null)",
            }));

  // Besides deleting the GL objects, destroy sets the stored names back to 0. That is how the
  // second destroy below knows it has nothing to do.
  fb.destroy();
  EXPECT_EQ(gl_log().take(), (lines{"glDeleteTextures(2, 3)", "glDeleteFramebuffers(1)", "glGetError()"}));
  EXPECT_EQ(fb.name(), 0u);
  EXPECT_EQ(fb.textures(), (std::array<GLuint, 2>{}));
  fb.destroy();
  EXPECT_TRUE(gl_log().take().empty());
}

// The pick variant has two integer colour textures beside the depth one. Both attachments must be
// listed in glDrawBuffers for a shader to write to both, and integer formats need GL_RED_INTEGER
// as the pixel format even when no data is passed.
TEST_F(Wrappers, PickFramebufferCreate) {
  tulk::gl::PickFramebuffer<F> fb;
  fb.create(128, 128);
  EXPECT_EQ(gl_log().take(),
            (lines{
                "init",
                "glGenFramebuffers(1) -> 1",
                "glGenTextures(3) -> 2, 3, 4",
                "glBindTexture(GL_TEXTURE_2D, 2)",
                "glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST)",
                "glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST)",
                "glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, 128, 128, 0, GL_DEPTH_STENCIL, "
                "GL_UNSIGNED_INT_24_8, null)",
                "glGetError()",
                "glBindTexture(GL_TEXTURE_2D, 3)",
                "glTexImage2D(GL_TEXTURE_2D, 0, GL_R32UI, 128, 128, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, null)",
                "glGetError()",
                "glBindTexture(GL_TEXTURE_2D, 4)",
                "glTexImage2D(GL_TEXTURE_2D, 0, GL_R32I, 128, 128, 0, GL_RED_INTEGER, GL_INT, null)",
                "glGetError()",
                "glBindFramebuffer(GL_FRAMEBUFFER, 1)",
                "glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 2, 0)",
                "glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 3, 0)",
                "glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, 4, 0)",
                "glDrawBuffers(2, GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1)",
                "glCheckFramebufferStatus(GL_FRAMEBUFFER)",
            }));
  fb.destroy();
  EXPECT_EQ(gl_log().take(), (lines{"glDeleteTextures(2, 3, 4)", "glDeleteFramebuffers(1)", "glGetError()"}));
}

TEST_F(Wrappers, TextureErrorsAreReportedAndCreateGoesOn) {
  // Each glGetError call takes the next entry. Create asks once after each texture, so the depth
  // texture fails, the second one passes on 0 and the third fails.
  gl_log().errors = {GL_OUT_OF_MEMORY, 0, GL_INVALID_VALUE};
  tulk::gl::PickFramebuffer<F> fb;
  auto got = tulk_test::capture_debug([&] { fb.create(128, 128); });
  EXPECT_EQ(got, (lines{"err tex2d depth: GL_OUT_OF_MEMORY", "err tex2d name: GL_INVALID_VALUE"}));
  // A texture error is only printed: create runs to its end and the framebuffer keeps its name.
  EXPECT_EQ(fb.name(), 1u);
  fb.destroy();
}

// When the completeness check fails, create throws but does not clean up. The names stay in the
// wrapper, so its owner still has to call destroy.
TEST_F(Wrappers, IncompleteFramebufferThrowsAndKeepsItsNames) {
  gl_log().framebuffer_status = GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
  tulk::gl::Framebuffer<F> fb;
  // The status is printed in decimal: GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT is 0x8CD6, which is
  // 36054.
  EXPECT_EQ(tulk_test::thrown_message([&] { fb.create(16, 16); }), "err check fbo 36054");
  EXPECT_EQ(fb.name(), 1u);
  EXPECT_EQ(fb.color_texture(), 3u);
  gl_log().take();
  fb.destroy();
  EXPECT_EQ(gl_log().take(), (lines{"glDeleteTextures(2, 3)", "glDeleteFramebuffers(1)", "glGetError()"}));
}

// The attribute layout is derived from the member pointers given to create: the argument's
// position gives the attribute index, and the member's type and place give the size, type and
// offset.
TEST_F(Wrappers, VertexArrayOfCanvasVertices) {
  tulk::gl::VertexArray<F> va;
  va.create(&tulk::gl::canvas_vertex::first, &tulk::gl::canvas_vertex::second);
  // A vertex is 16 bytes: three 4-byte ints at offset 0 and one unsigned int at offset 12. Integer
  // members go through glVertexAttribIPointer, so the shader receives them as integers and not
  // converted to float.
  EXPECT_EQ(gl_log().take(), (lines{
                                 "init",
                                 "glGenVertexArrays(1) -> 1",
                                 "glBindVertexArray(1)",
                                 "glGenBuffers(1) -> 2",
                                 "glBindBuffer(GL_ARRAY_BUFFER, 2)",
                                 "glGetError()",
                                 "glEnableVertexAttribArray(0)",
                                 "glVertexAttribIPointer(0, 3, GL_INT, 16, 0)",
                                 "glEnableVertexAttribArray(1)",
                                 "glVertexAttribIPointer(1, 1, GL_UNSIGNED_INT, 16, 12)",
                                 "glGetError()",
                             }));
  EXPECT_EQ(va.name(), 1u);
  EXPECT_EQ(va.buffer(), 2u);
  va.destroy();
  EXPECT_EQ(gl_log().take(), (lines{"glDeleteBuffers(2)", "glDeleteVertexArrays(1)", "glGetError()"}));
}

// Two floats make a stride of 8 bytes and take the float form of the attribute call.
struct quad_vertex {
  std::array<float, 2> xy;
};
// The three ints take 12 bytes and the packed normal 4, which gives the offset of 12 and the
// stride of 16 expected below.
struct mesh_vertex {
  std::array<int, 3> pos;
  tulk::gl::packed_normal normal;
};

TEST_F(Wrappers, FloatAndPackedAttributesAndAnElementBuffer) {
  tulk::gl::VertexArray<F> quad;
  quad.create(&quad_vertex::xy);
  auto calls = gl_log().take();
  // Six calls set up the array and its buffer and the seventh enables attribute 0, so index 7 is
  // its pointer call. A shorter log makes at() throw instead of reading past the end.
  EXPECT_EQ(calls.at(7), "glVertexAttribPointer(0, 2, GL_FLOAT, false, 8, 0)");

  tulk::gl::VertexArrayElem<F> mesh;
  mesh.create(&mesh_vertex::pos, &mesh_vertex::normal);
  // Names go on from 3 because the quad still holds 1 and 2. The vertex array is bound before the
  // element buffer since GL stores that binding in the bound vertex array. The packed normal is
  // passed as four normalised components in one 32-bit word.
  EXPECT_EQ(gl_log().take(), (lines{
                                 "init",
                                 "glGenVertexArrays(1) -> 3",
                                 "glBindVertexArray(3)",
                                 "glGenBuffers(2) -> 4, 5",
                                 "glBindBuffer(GL_ARRAY_BUFFER, 4)",
                                 "glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 5)",
                                 "glGetError()",
                                 "glEnableVertexAttribArray(0)",
                                 "glVertexAttribIPointer(0, 3, GL_INT, 16, 0)",
                                 "glEnableVertexAttribArray(1)",
                                 "glVertexAttribPointer(1, 4, GL_INT_2_10_10_10_REV, true, 16, 12)",
                                 "glGetError()",
                             }));
  // A count is set here so that the check after destroy can show it going back to 0.
  mesh.set_count(36);
  mesh.destroy();
  quad.destroy();
  EXPECT_EQ(gl_log().take(), (lines{"glDeleteBuffers(4, 5)", "glDeleteVertexArrays(3)", "glGetError()",
                                    "glDeleteBuffers(2)", "glDeleteVertexArrays(1)", "glGetError()"}));
  EXPECT_EQ(mesh.count(), 0u);
}

TEST_F(Wrappers, AttributeErrorsAreOnlyReported) {
  // Create asks for errors twice, once after making the buffers and once after the attributes. The
  // leading 0 lets the first pass, so the error lands on the attributes.
  gl_log().errors = {0, GL_INVALID_ENUM};
  tulk::gl::VertexArray<F> va;
  auto got = tulk_test::capture_debug([&] { va.create(&quad_vertex::xy); });
  EXPECT_EQ(got, (lines{"err vao attribs: GL_INVALID_ENUM"}));
  va.destroy();
}

// Each wrapper, made and given names, then dropped with or without its
// destroy step.
struct leftover_case {
  const char* what;
  // Makes the wrapper and drops it before returning; with true it is destroyed first.
  std::function<void(bool destroy)> run;
  // The debug lines expected when destroy is left out, one for each GL name still held, in the
  // order they are printed.
  lines when_kept;
};

// Builds the run function of a case. The wrapper is a local of the returned function, so its
// destructor has run by the time the call ends and its lines fall inside the caller's capture. W
// has to be default constructible and have a destroy().
template <class W, class Make>
std::function<void(bool)> made(Make make) {
  return [make](bool destroy) {
    W w;
    make(w);
    if (destroy) w.destroy();
  };
}

// Textures and buffers are reported before the framebuffer or vertex array they belong to, with a
// line for every one of them: two for the plain framebuffer, three for the pick one.
TEST_F(Wrappers, NamesLeftAtDestructionArePrintedNotDeleted) {
  const std::vector<leftover_case> cases{
      {"shader",
       made<tulk::gl::Shader<F>>([](auto& s) { s.create(one_source{}, GL_VERTEX_SHADER, "/glsl/a.vert", {}); }),
       {"shader not deleted"}},
      {"program", made<tulk::gl::Program<F>>([](auto& p) { p.create({5, 6}); }), {"prog not deleted"}},
      {"framebuffer", made<tulk::gl::Framebuffer<F>>([](auto& f) { f.create(8, 8); }),
       {"fbo.tex not deleted", "fbo.tex not deleted", "fbo not deleted"}},
      {"pick framebuffer", made<tulk::gl::PickFramebuffer<F>>([](auto& f) { f.create(8, 8); }),
       {"fbo.tex not deleted", "fbo.tex not deleted", "fbo.tex not deleted", "fbo not deleted"}},
      {"vertex array", made<tulk::gl::VertexArray<F>>([](auto& v) { v.create(&quad_vertex::xy); }),
       {"vao.vbo not deleted", "vao not deleted"}},
      {"vertex array with elements",
       made<tulk::gl::VertexArrayElem<F>>([](auto& v) { v.create(&mesh_vertex::pos, &mesh_vertex::normal); }),
       {"vao.vbo not deleted", "vao.vbo not deleted", "vao not deleted"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tulk_test::capture_debug([&] { c.run(false); }), c.when_kept) << c.what;
    // The same wrapper with destroy called must print nothing, which also shows that its create
    // prints no lines when all goes well.
    EXPECT_EQ(tulk_test::capture_debug([&] { c.run(true); }), lines{}) << c.what;
  }
}

TEST_F(Wrappers, PoolLeftAtDestructionPrintsItsArrays) {
  // One allocation leaves one vertex array in the pool. The pool prints its own line first, and
  // then the array it holds reports its buffer and itself.
  auto got = tulk_test::capture_debug([] {
    tulk::gl::canvas_vertex_pool<F> pool;
    pool.alloc_small(2, 1);
  });
  EXPECT_EQ(got, (lines{"vao's not deleted", "vao.vbo not deleted", "vao not deleted"}));
  got = tulk_test::capture_debug([] {
    tulk::gl::canvas_vertex_pool<F> pool;
    pool.alloc_small(2, 1);
    pool.destroy_all();
  });
  EXPECT_EQ(got, lines{});
}

// Create is what initialises the function table, so a destroy that comes before it must stop at
// the empty names and not call through the table.
TEST_F(Wrappers, DestroyBeforeAnyCreateCallsNoGl) {
  tulk::gl::Shader<F> s;
  tulk::gl::Program<F> p;
  tulk::gl::Framebuffer<F> fb;
  tulk::gl::PickFramebuffer<F> pick;
  tulk::gl::VertexArray<F> va;
  tulk::gl::VertexArrayElem<F> vae;
  s.destroy();
  p.destroy();
  fb.destroy();
  pick.destroy();
  va.destroy();
  vae.destroy();
  EXPECT_TRUE(gl_log().take().empty());
}

// Each create has to check the function table before anything else. The log then holds just the
// failed init, with no GL call after it.
TEST_F(Wrappers, UnusableFunctionTableFailsEveryCreate) {
  gl_log().init_ok = false;
  // Each case uses a temporary wrapper, which is dropped as the exception leaves the function.
  const std::vector<std::pair<const char*, std::function<void()>>> creates{
      {"shader", [] { tulk::gl::Shader<F>().create(one_source{}, GL_VERTEX_SHADER, "/glsl/a.vert", {}); }},
      {"program", [] { tulk::gl::Program<F>().create({1}); }},
      {"framebuffer", [] { tulk::gl::Framebuffer<F>().create(8, 8); }},
      {"pick framebuffer", [] { tulk::gl::PickFramebuffer<F>().create(8, 8); }},
      {"vertex array", [] { tulk::gl::VertexArray<F>().create(&quad_vertex::xy); }},
      {"vertex array with elements", [] { tulk::gl::VertexArrayElem<F>().create(&quad_vertex::xy); }},
  };
  for (const auto& [what, create] : creates) {
    gl_log().take();
    EXPECT_EQ(tulk_test::thrown_message(create), "failed to initialize opengl functions") << what;
    EXPECT_EQ(gl_log().take(), lines{"init failed"}) << what;
  }
}

}  // namespace
