// The GL layer over Qt's function table in a real 3.3 core context (an
// offscreen surface on the test's X display, Mesa's software renderer):
// shaders compile with their defines at the file's own line numbers,
// programs link, both framebuffer kinds are complete, the pool's buffers
// take uploads, and the teardown leaves no GL error and no leftover line.
// The layer's headers come before Qt's, the harder of the two orders.
#include "fix/gl-framebuffer.hh"
#include "fix/gl-shader.hh"
#include "fix/gl-vertex-array.hh"
#include "fix/mat4.hh"
#include "fix/vertex-array-manager.hh"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include "fix/opengl-functions.hh"
#include <QSurfaceFormat>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil/debug-lines.hh"

namespace {

using tulk::fix::OpenGLFunctions;

// Runs shaders, framebuffers and the vertex pool against a live OpenGL 3.3 core context. main
// creates the QGuiApplication first, the suite setup then makes one context and surface that the
// tests share, and each test resolves its own function table. Shader text comes from an in-memory
// map through load(). Tests destroy their GL objects while the context is current, and SetUp
// asserts that no GL error remains from the test before.
struct sources {
  std::map<std::string, std::string> files;
  // An unknown path gives an empty string and no exception, so the caller has to notice the
  // missing source.
  std::string load(const char* path) const {
    auto it = files.find(path);
    return it == files.end() ? std::string() : it->second;
  }
};

const sources bundle{{
    {"/edge.vert",
     "#version 330 core\n"
     "layout(location = 0) in ivec3 pos;\n"
     "layout(location = 1) in uint misc;\n"
     "uniform ivec3 pos_offset;\n"
     "void main() {\n"
     "#ifndef PICK_MODE\n"
     "  gl_Position = vec4(vec3(pos - pos_offset) / 1024.0, 1.0);\n"
     "#else\n"
     "  gl_Position = vec4(float(misc));\n"
     "#endif\n"
     "}\n"},
    {"/edge.frag",
     "#version 330 core\n"
     "out vec4 color;\n"
     "void main() { color = vec4(1.0); }\n"},
    {"/broken.frag",
     "#version 330 core\n"
     "out vec4 color;\n"
     "void main() {\n"
     "#ifdef PICK_MODE\n"
     "  this is not glsl;\n"
     "#endif\n"
     "  color = vec4(1.0);\n"
     "}\n"},
}};

class RealContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QSurfaceFormat fmt;
    fmt.setVersion(3, 3);
    fmt.setProfile(QSurfaceFormat::CoreProfile);
    context = std::make_unique<QOpenGLContext>();
    context->setFormat(fmt);
    // A failed ASSERT leaves just this function, so SetUp checks the context again before a test
    // uses it.
    ASSERT_TRUE(context->create()) << "no OpenGL 3.3 core context";
    surface = std::make_unique<QOffscreenSurface>();
    // Uses the format the context really got, which may differ from the one requested, so that the
    // two are compatible in makeCurrent.
    surface->setFormat(context->format());
    surface->create();
    ASSERT_TRUE(context->makeCurrent(surface.get()));
  }
  static void TearDownTestSuite() {
    // The context is released before its surface goes, and the surface goes before the context.
    context->doneCurrent();
    surface.reset();
    context.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(context && context->isValid());
    // Resolving the functions needs a current context, which the suite setup has provided by now.
    ASSERT_TRUE(gl.initializeOpenGLFunctions());
    ASSERT_EQ(gl.glGetError(), 0u);
  }

  static inline std::unique_ptr<QOpenGLContext> context;
  static inline std::unique_ptr<QOffscreenSurface> surface;
  OpenGLFunctions gl;
};

using Shader = tulk::gl::Shader<OpenGLFunctions>;
using Program = tulk::gl::Program<OpenGLFunctions>;

TEST_F(RealContext, ShadersWithDefinesLinkIntoPrograms) {
  // Shaders and programs live inside the captured lambda, so lines printed by their destructors
  // are caught as well.
  std::vector<std::string> leftovers = tulk_test::capture_debug([&] {
    for (const char* defines : {"", "#define PICK_MODE"}) {
      Shader vs, fs;
      vs.create(bundle, GL_VERTEX_SHADER, "/edge.vert", defines);
      fs.create(bundle, GL_FRAGMENT_SHADER, "/edge.frag", defines);
      Program prog;
      prog.create({vs.name(), fs.name()});
      EXPECT_NE(prog.name(), 0u);
      // The define picked the branch: only the plain one uses pos_offset.
      const GLint loc = gl.glGetUniformLocation(prog.name(), "pos_offset");
      // A uniform that the compiled branch doesn't use is not active, and GL reports location -1
      // for it. With PICK_MODE the location is therefore negative, and without it 0 or more.
      EXPECT_EQ(loc >= 0, std::string(defines).empty()) << defines;
      vs.destroy();
      fs.destroy();
      prog.destroy();
    }
  });
  EXPECT_EQ(leftovers, std::vector<std::string>{});
  EXPECT_EQ(gl.glGetError(), 0u);
}

TEST_F(RealContext, CompileErrorsKeepTheFilesLineNumbers) {
  Shader fs;
  std::string log;
  try {
    fs.create(bundle, GL_FRAGMENT_SHADER, "/broken.frag", "#define PICK_MODE\n#define OTHER");
  } catch (const std::runtime_error& e) {
    log = e.what();
  }
  // The bad statement is on line 5 of the file, whatever the defines add.
  EXPECT_NE(log.find(":5("), std::string::npos) << log;
  // The failed create can leave a shader name behind, so it is destroyed before the same object is
  // used again.
  fs.destroy();
  // Without the define the same file compiles.
  fs.create(bundle, GL_FRAGMENT_SHADER, "/broken.frag", "");
  fs.destroy();
  EXPECT_EQ(gl.glGetError(), 0u);
}

TEST_F(RealContext, FramebuffersAreCompleteAndResize) {
  tulk::gl::Framebuffer<OpenGLFunctions> fb;
  tulk::gl::PickFramebuffer<OpenGLFunctions> pick;
  fb.create(864, 656);
  pick.create(128, 128);
  fb.resize(880, 672);
  EXPECT_EQ(gl.glGetError(), 0u);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fb.name());
  EXPECT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  GLint w = 0;
  gl.glBindTexture(GL_TEXTURE_2D, fb.color_texture());
  // Reads the width of level 0 from the driver, which shows that resize gave the colour texture
  // new storage and did not just record the numbers.
  gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  EXPECT_EQ(w, 880);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  auto lines = tulk_test::capture_debug([&] {
    fb.destroy();
    pick.destroy();
  });
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_FALSE(gl.glIsFramebuffer(pick.name()));
}

TEST_F(RealContext, PoolSlotsTakeUploads) {
  tulk::gl::canvas_vertex_pool<OpenGLFunctions> pool;
  std::vector<tulk::gl::canvas_vertex> line(5, {{1024, 2048, 3072}, 7});
  std::vector<tulk::gl::canvas_vertex> long_line(1500, {{1, 2, 3}, 4});
  // 5 points fit a shared slot of 8 vertices, while 1500 exceed the largest slot, 1024, and get a
  // buffer of their own. The two uploads thus take different paths.
  auto a = pool.alloc_polyline(line.size(), 11);
  auto b = pool.alloc_polyline(long_line.size(), 12);
  pool.upload(a, line);
  pool.upload(b, long_line);
  EXPECT_EQ(gl.glGetError(), 0u);

  // Read the slot's bytes back from the shared buffer.
  const auto& slot = pool.info(a);
  std::vector<tulk::gl::canvas_vertex> back(line.size());
  gl.glBindBuffer(GL_ARRAY_BUFFER, slot.vbo);
  // slot.first counts vertices, so it is multiplied by the 16 bytes of a vertex to give the byte
  // offset.
  gl.glGetBufferSubData(GL_ARRAY_BUFFER, slot.first * 16, 5 * 16, back.data());
  EXPECT_EQ(back, line);
  GLint size = 0;
  gl.glBindBuffer(GL_ARRAY_BUFFER, pool.info(b).vbo);
  gl.glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
  // The buffer is exactly as large as the line, 24000 bytes, and not rounded up to a power of two.
  EXPECT_EQ(size, 1500 * 16);

  auto lines = tulk_test::capture_debug([&] { pool.destroy_all(); });
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(gl.glGetError(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to exist before the suite setup creates a context and surface. It also takes Qt's own
  // options out of argc and argv before GoogleTest reads the rest.
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
