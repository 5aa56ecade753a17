// The resource set's GLSL sources in a real 3.3 core context (Mesa's
// software renderer on the test's own display): every program the editor
// builds compiles and links, with and without PICK_MODE where it is used,
// and keeps the uniforms painting sets; the icons are in the set.
#include "fix/gl-shader.hh"

#include <QFile>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include "fix/opengl-functions.hh"
#include <QSurfaceFormat>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fix/resources/resources.hh"

namespace {

using tulk::fix::OpenGLFunctions;
using Shader = tulk::gl::Shader<OpenGLFunctions>;
using Program = tulk::gl::Program<OpenGLFunctions>;

struct program_case {
  const char* name;
  std::vector<const char*> sources;  // vertex, [geometry,] fragment
  const char* defines;
  std::vector<const char*> uniforms;  // must be active
};

const program_case programs[] = {
    {"edge", {"/glsl/edge.vert", "/glsl/edge.geom", "/glsl/edge.frag"}, "",
     {"pos_offset", "colors[0]", "mProj", "thickness", "mView"}},
    {"vert2", {"/glsl/vert2.vert", "/glsl/vert2.geom", "/glsl/vert2.frag"}, "",
     {"pos_offset", "colors[0]", "mProj", "thickness", "mView"}},
    {"edge pick", {"/glsl/edge.vert", "/glsl/edge.geom", "/glsl/edge.frag"}, "#define PICK_MODE",
     {"pos_offset", "edge_id", "mProj", "thickness", "mView"}},
    {"vert2 pick", {"/glsl/vert2.vert", "/glsl/vert2.geom", "/glsl/vert2.frag"}, "#define PICK_MODE",
     {"pos_offset", "edge_id", "mProj", "thickness", "mView"}},
    {"line", {"/glsl/line.vert", "/glsl/line.geom", "/glsl/line.frag"}, "",
     {"p0int", "color", "mProj", "umpp", "mView"}},
    {"mark", {"/glsl/mark.vert", "/glsl/mark.geom", "/glsl/mark.frag"}, "",
     {"center", "color", "p0int", "mProj", "umpp", "mView"}},
    {"volume", {"/glsl/volume.vert", "/glsl/volume.frag"}, "",
     {"color_volume", "mrProj", "mrTex", "mrView", "xfunc_cube", "zparsCube", "tex3d_cube"}},
    {"sort", {"/glsl/sort.vert", "/glsl/sort.frag"}, "",
     {"tex_opaque_color", "tex_opaque_depth", "tex_surface_color", "tex_surface_depth", "tex_volume0_color",
      "tex_volume0_depth"}},
};

class Bundle : public ::testing::TestWithParam<program_case> {
 protected:
  static void SetUpTestSuite() {
    QSurfaceFormat fmt;
    fmt.setVersion(3, 3);
    fmt.setProfile(QSurfaceFormat::CoreProfile);
    context = std::make_unique<QOpenGLContext>();
    context->setFormat(fmt);
    ASSERT_TRUE(context->create()) << "no OpenGL 3.3 core context";
    surface = std::make_unique<QOffscreenSurface>();
    surface->setFormat(context->format());
    surface->create();
    ASSERT_TRUE(context->makeCurrent(surface.get()));
  }
  static void TearDownTestSuite() {
    context->doneCurrent();
    surface.reset();
    context.reset();
  }
  static inline std::unique_ptr<QOpenGLContext> context;
  static inline std::unique_ptr<QOffscreenSurface> surface;
};

TEST_P(Bundle, ProgramLinksWithItsUniforms) {
  const auto& c = GetParam();
  ASSERT_TRUE(context && context->isValid());
  OpenGLFunctions gl;
  ASSERT_TRUE(gl.initializeOpenGLFunctions());
  const GLenum three[] = {GL_VERTEX_SHADER, GL_GEOMETRY_SHADER, GL_FRAGMENT_SHADER};
  const GLenum two[] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
  std::vector<std::unique_ptr<Shader>> shaders;
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    shaders.push_back(std::make_unique<Shader>());
    try {
      shaders.back()->create(tulk::fix::Resources{}, c.sources.size() == 3 ? three[i] : two[i], c.sources[i],
                             c.defines);
    } catch (const std::exception& e) {
      FAIL() << c.sources[i] << ": " << e.what();
    }
  }
  Program prog;
  if (shaders.size() == 3)
    prog.create({shaders[0]->name(), shaders[1]->name(), shaders[2]->name()});
  else
    prog.create({shaders[0]->name(), shaders[1]->name()});
  for (auto& s : shaders) s->destroy();
  for (const char* u : c.uniforms) EXPECT_GE(gl.glGetUniformLocation(prog.name(), u), 0) << c.name << " " << u;
  prog.destroy();
  EXPECT_EQ(gl.glGetError(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Editor, Bundle, ::testing::ValuesIn(programs),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

TEST(BundleFiles, IconsAndSourcesAreInTheSet) {
  tulk::fix::init_resources();
  for (const char* icon : {"goto-position", "goto-target", "pick-current", "tracing-branch", "tracing-connect",
                           "tracing-end", "tracing-extend"})
    EXPECT_TRUE(QFile::exists(QString(":/icons/hicolor/32/%1.svg").arg(icon))) << icon;
  EXPECT_TRUE(tulk::fix::Resources{}.load("/glsl/sort.vert").startsWith("#version 330 core\n"));
  EXPECT_TRUE(tulk::fix::Resources{}.load("/glsl/no-such.vert").isEmpty());
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
