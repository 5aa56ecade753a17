// Shaders and programs over the recording provider: the pieces a source is
// compiled from, the calls of compiling and linking, and every failure with
// its exact message.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fix/gl-shader-source.hh"
#include "fix/gl-shader.hh"
#include "recording-gl-funcs.hh"
#include "testutil/debug-lines.hh"
#include "testutil/stream-check.hh"

namespace {

using F = tulk_test::RecordingFuncs;
using lines = std::vector<std::string>;
using tulk_test::gl_log;

// A resource bundle of a few sources; a missing path loads as empty bytes.
struct bundle {
  std::map<std::string, std::string> files;
  // The bytes come without a terminating zero, so whoever compiles them has to pass on their
  // length. An unknown path gives an empty vector, which the missing-source row below depends on.
  std::vector<char> load(const char* path) const {
    auto it = files.find(path);
    if (it == files.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
};

const bundle sources{{
    {"/glsl/edge.vert", "#version 330 core\nlayout(location = 0) in ivec3 pos;\nvoid main() {}\n"},
    {"/glsl/one-line.frag", "#version 330 core"},
}};

TEST(ShaderPieces, DefinesGoAfterTheVersionLine) {
  struct row {
    const char* what;
    std::string source, defines;
    lines pieces;
  };
  const std::vector<row> rows{
      {"no defines: the text unchanged", "#version 330 core\nvoid main() {}\n", "",
       {"#version 330 core\nvoid main() {}\n"}},
      {"defines after the first line, then the line directive",
       "#version 330 core\nvoid main() {}\n",
       "#define PICK_MODE",
       {"#version 330 core\n", "#define PICK_MODE", "\n#line 2\n", "void main() {}\n"}},
      {"two defines",
       "#version 330 core\nx\n",
       "#define DIFF_MODE\n#define PICK_MODE",
       {"#version 330 core\n", "#define DIFF_MODE\n#define PICK_MODE", "\n#line 2\n", "x\n"}},
      {"nothing after the version line", "#version 330 core\n", "#define A",
       {"#version 330 core\n", "#define A", "\n#line 2\n", ""}},
      {"no line feed: two pieces", "#version 330 core", "#define A", {"#version 330 core", "#define A"}},
  };
  for (const auto& r : rows) {
    auto got = tulk::gl::shader_pieces(r.source, r.defines);
    EXPECT_EQ(lines(got.begin(), got.end()), r.pieces) << r.what;
  }
}

// Has no TearDown for GL objects: the tests destroy the shaders and programs they make.
class Shaders : public ::testing::Test {
 protected:
  void SetUp() override { gl_log().reset(); }
};

TEST_F(Shaders, CompilesThePiecesWithTheirLengths) {
  tulk::gl::Shader<F> s;
  s.create(sources, GL_GEOMETRY_SHADER, "/glsl/edge.vert", "#define PICK_MODE");
  // The 4 in glShaderSource is the number of pieces. The compile status is read before glGetError,
  // so a compile failure is reported with its log and not as a bare GL error.
  EXPECT_EQ(gl_log().take(), (lines{
                                 "init",
                                 "glCreateShader(GL_GEOMETRY_SHADER) -> 1",
                                 "glShaderSource(1, 4)",
                                 "glCompileShader(1)",
                                 "glGetShaderiv(1, GL_COMPILE_STATUS)",
                                 "glGetError()",
                             }));
  ASSERT_EQ(gl_log().shader_sources.size(), 1u);
  EXPECT_EQ(gl_log().shader_sources[0],
            (lines{"#version 330 core\n", "#define PICK_MODE", "\n#line 2\n",
                   "layout(location = 0) in ivec3 pos;\nvoid main() {}\n"}));
  EXPECT_EQ(s.name(), 1u);
  s.destroy();
  EXPECT_EQ(gl_log().take(), lines{"glDeleteShader(1)"});
  // destroy sets the name back to 0, and the same object can then be created again.
  EXPECT_EQ(s.name(), 0u);

  // Made again after destroy; a source without a line feed in two pieces.
  s.create(sources, GL_FRAGMENT_SHADER, "/glsl/one-line.frag", "#define A");
  // take() clears the calls but not the recorded sources, so the second shader's pieces are at
  // index 1.
  EXPECT_EQ(gl_log().shader_sources.at(1), (lines{"#version 330 core", "#define A"}));
  s.destroy();
}

TEST_F(Shaders, FailuresAndTheirMessages) {
  struct row {
    const char* what;
    // Applied to the recorder after its reset, so a row states only how it differs from a
    // successful compile.
    std::function<void(tulk_test::gl_record&)> setup;
    const char* path;
    std::string message;
    lines debug;
  };
  const std::string long_log(600, 'e');
  // The path itself is the message for a missing source. A compile error is both thrown and
  // printed with the "vshader: " prefix, while a GL error and a failed function table are thrown
  // with no debug line.
  const std::vector<row> rows{
      {"missing source", [](auto&) {}, "/glsl/missing.vert", "/glsl/missing.vert", {}},
      {"compile error",
       [](auto& gl) {
         gl.compile_status = 0;
         gl.info_log = "0:3(1): error: syntax error";
       },
       "/glsl/edge.vert",
       "0:3(1): error: syntax error",
       {"vshader: 0:3(1): error: syntax error"}},
      {"unterminated long log is cut at byte 511",
       [&](auto& gl) {
         gl.compile_status = 0;
         gl.info_log = long_log;
         // The recorder writes no terminating zero here, so the code has to end the text itself.
         // Of the 600 characters 511 are kept, in the exception as well as in the debug line.
         gl.info_log_unterminated = true;
       },
       "/glsl/edge.vert",
       std::string(511, 'e'),
       {"vshader: " + std::string(511, 'e')}},
      {"GL error after compiling", [](auto& gl) { gl.errors = {GL_INVALID_OPERATION}; }, "/glsl/edge.vert",
       "err compile", {}},
      {"function table", [](auto& gl) { gl.init_ok = false; }, "/glsl/edge.vert",
       "failed to initialize opengl functions", {}},
  };
  for (const auto& r : rows) {
    // Without this, a status or log set by one row would still hold in the next.
    gl_log().reset();
    r.setup(gl_log());
    tulk::gl::Shader<F> s;
    std::string message;
    // The exception is caught inside the captured function, so one run gives both the message and
    // the debug lines printed before the throw.
    auto debug = tulk_test::capture_debug(
        [&] { message = tulk_test::thrown_message([&] { s.create(sources, GL_VERTEX_SHADER, r.path, {}); }); });
    EXPECT_EQ(message, r.message) << r.what;
    EXPECT_EQ(debug, r.debug) << r.what;
    // A name made before the failure is left for destroy.
    if (gl_log().init_ok) {
      // Holds for the missing source too, so the shader object is made before the source is found
      // to be empty. The function table row is left out because it fails before any name exists.
      EXPECT_EQ(s.name(), 1u) << r.what;
    }
    s.destroy();
  }
}

TEST_F(Shaders, LinkAttachesAndDetachesInOrder) {
  tulk::gl::Program<F> p;
  // The recorder accepts any numbers as shaders, so 7, 8 and 9 need not exist. They are detached
  // only after the link has been checked; a shader still attached to a program would outlive its
  // own glDeleteShader.
  p.create({7, 8, 9});
  EXPECT_EQ(gl_log().take(), (lines{
                                 "init",
                                 "glCreateProgram() -> 1",
                                 "glAttachShader(1, 7)",
                                 "glAttachShader(1, 8)",
                                 "glAttachShader(1, 9)",
                                 "glLinkProgram(1)",
                                 "glGetProgramiv(1, GL_LINK_STATUS)",
                                 "glGetError()",
                                 "glDetachShader(1, 7)",
                                 "glDetachShader(1, 8)",
                                 "glDetachShader(1, 9)",
                             }));
  p.destroy();
  EXPECT_EQ(gl_log().take(), lines{"glDeleteProgram(1)"});
}

TEST_F(Shaders, LinkFailureThrowsTheLogAndKeepsTheProgram) {
  gl_log().link_status = 0;
  gl_log().info_log = "error: unresolved symbol";
  tulk::gl::Program<F> p;
  std::string message;
  auto debug = tulk_test::capture_debug([&] { message = tulk_test::thrown_message([&] { p.create({7, 8}); }); });
  EXPECT_EQ(message, "error: unresolved symbol");
  EXPECT_EQ(debug, lines{"prog: error: unresolved symbol"});
  auto calls = gl_log().take();
  // Reading the log is the last call, so the shaders are still attached when the exception leaves
  // create. Deleting the program detaches them, which is why the name has to be kept for destroy.
  EXPECT_EQ(calls.back(), "glGetProgramInfoLog(1, 512)");
  EXPECT_EQ(p.name(), 1u);
  p.destroy();
}

TEST_F(Shaders, GlErrorAfterLinkStatus) {
  // The link status stays at success, so the exception can come only from the glGetError that
  // follows the status query. Its text names that step and not the link itself.
  gl_log().errors = {GL_INVALID_VALUE};
  tulk::gl::Program<F> p;
  EXPECT_EQ(tulk_test::thrown_message([&] { p.create({7}); }), "err get prog status");
  p.destroy();
}

}  // namespace
