// The resource set's GLSL sources in a real 3.3 core context (Mesa's
// software renderer on the test's own display): every program the editor
// builds compiles and links, with and without PICK_MODE where it is used,
// and keeps the uniforms painting sets; the icons are in the set.
#include "fix/canvas-programs.hh"
#include "fix/draw-cache.hh"
#include "fix/gl-buffer-textures.hh"
#include "fix/gl-framebuffer.hh"
#include "fix/gl-shader.hh"
#include "fix/mat4.hh"
#include "fix/viewer-shared.hh"

#include <QFile>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include "fix/opengl-functions.hh"
#include <QSurfaceFormat>
#include <gtest/gtest.h>

#include <cmath>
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
    {"edge", {"/glsl/edge.vert", "/glsl/edge.frag"}, "",
     {"pos_offset", "colors[0]", "mProj", "thickness", "mView", "vertices", "indices", "listed"}},
    {"vert2", {"/glsl/vert2.vert", "/glsl/vert2.geom", "/glsl/vert2.frag"}, "",
     {"pos_offset", "colors[0]", "mProj", "thickness", "mView"}},
    {"edge pick", {"/glsl/edge.vert", "/glsl/edge.frag"}, "#define PICK_MODE",
     {"pos_offset", "edge_id", "mProj", "thickness", "mView", "vertices", "indices", "listed"}},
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

// Drawing with the bundle's programs into small framebuffers and reading
// the pixels back: what painting relies on them to compute.
class Drawing : public Bundle {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context && context->isValid());
    ASSERT_TRUE(gl.initializeOpenGLFunctions());
  }
  void TearDown() override {
    for (auto* s : {&vs, &gs, &fs}) s->destroy();
    prog.destroy();
    fb.destroy();
    textures.destroy_all();
    for (GLuint b : {vbo, ibo})
      if (b) gl.glDeleteBuffers(1, &b);
    if (vao) gl.glDeleteVertexArrays(1, &vao);
  }
  void build(const char* vert, const char* geom, const char* frag, std::string_view defines = {}) {
    vs.create(tulk::fix::Resources{}, GL_VERTEX_SHADER, vert, defines);
    if (geom) gs.create(tulk::fix::Resources{}, GL_GEOMETRY_SHADER, geom, defines);
    fs.create(tulk::fix::Resources{}, GL_FRAGMENT_SHADER, frag, defines);
    if (geom)
      prog.create({vs.name(), gs.name(), fs.name()});
    else
      prog.create({vs.name(), fs.name()});
    gl.glUseProgram(prog.name());
  }
  GLint loc(const char* name) { return gl.glGetUniformLocation(prog.name(), name); }
  void target(int w, int h) {
    fb.create(w, h);
    gl.glViewport(0, 0, w, h);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_BLEND);
    gl.glClearColor(0, 0, 0, 0);
    gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  std::vector<std::uint8_t> pixels(int w, int h) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w * h * 4));
    gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl.glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return p;
  }
  template <class V>
  void vertices(const std::vector<V>& v) {
    gl.glGenVertexArrays(1, &vao);
    gl.glBindVertexArray(vao);
    gl.glGenBuffers(1, &vbo);
    gl.glBindBuffer(GL_ARRAY_BUFFER, vbo);
    gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(v.size() * sizeof(V)), v.data(), GL_STATIC_DRAW);
  }

  // The edge program's sources: the vertices as its buffer texture, and
  // a draw list (an empty one: the vertices in order).
  struct edge_vertex {
    std::array<int, 3> pos;
    unsigned misc;
  };
  void edge_vertices(const std::vector<edge_vertex>& v) {
    vertices(v);
    gl.glUniform1i(loc("vertices"), tulk::fix::edge_vertex_unit);
    gl.glUniform1i(loc("indices"), tulk::fix::edge_index_unit);
    textures.bind(GL_TEXTURE0 + tulk::fix::edge_vertex_unit, vbo, GL_RGBA32I);
    gl.glActiveTexture(GL_TEXTURE0);
    edge_list({});
  }
  void edge_list(const std::vector<GLuint>& list) {
    gl.glUniform1i(loc("listed"), list.empty() ? 0 : 1);
    if (list.empty()) return;
    if (ibo) {
      textures.release(ibo);
      gl.glDeleteBuffers(1, &ibo);
    }
    gl.glGenBuffers(1, &ibo);
    gl.glBindBuffer(GL_ARRAY_BUFFER, ibo);
    gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(list.size() * sizeof(GLuint)), list.data(),
                    GL_STATIC_DRAW);
    textures.bind(GL_TEXTURE0 + tulk::fix::edge_index_unit, ibo, GL_R32UI);
    gl.glActiveTexture(GL_TEXTURE0);
  }
  // The segments of n points (vertices or list entries), as painting draws
  // them.
  void draw_segments(int n) { gl.glDrawArrays(GL_TRIANGLES, 0, tulk::fix::edge_segment_vertices(n)); }

  // The current program sees world units -32 .. 32 on a 64 x 64 target:
  // one world unit per pixel.
  void unit_pixel_view() {
    auto proj = tulk::mat4<float>::identity();
    proj(0, 0) = proj(1, 1) = 1.0f / 32;
    proj(2, 2) = -1;
    const auto id = tulk::mat4<float>::identity();
    gl.glUniformMatrix4fv(loc("mView"), 1, GL_FALSE, id.data());
    gl.glUniformMatrix4fv(loc("mProj"), 1, GL_FALSE, proj.data());
  }
  // The edge program (or its pick form) in that view.
  void use_edge_program(std::string_view defines = {}) {
    build("/glsl/edge.vert", nullptr, "/glsl/edge.frag", defines);
    unit_pixel_view();
    gl.glUniform3i(loc("pos_offset"), 0, 0, 0);
  }
  void use_edge_pick_program(GLuint edge_id) {
    use_edge_program(tulk::fix::pick_define);
    gl.glUniform2f(loc("thickness"), 1, 2);
    gl.glUniform1ui(loc("edge_id"), edge_id);
  }
  // The segments of n points drawn into a cleared 64 x 64 pick target: each
  // pixel's edge id (0: none) and place (-1: none), row by row from below.
  struct picked {
    std::vector<GLuint> ids = std::vector<GLuint>(64 * 64);
    std::vector<GLint> places = std::vector<GLint>(64 * 64);
  };
  picked pick_segments(int n) {
    tulk::gl::PickFramebuffer<OpenGLFunctions> pick;
    pick.create(64, 64);
    gl.glViewport(0, 0, 64, 64);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_BLEND);
    const GLuint zero_u[4] = {0, 0, 0, 0};
    const GLint zero_i[4] = {-1, -1, -1, -1};
    gl.glClearBufferuiv(GL_COLOR, 0, zero_u);
    gl.glClearBufferiv(GL_COLOR, 1, zero_i);
    draw_segments(n);
    picked out;
    gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl.glReadPixels(0, 0, 64, 64, GL_RED_INTEGER, GL_UNSIGNED_INT, out.ids.data());
    gl.glReadBuffer(GL_COLOR_ATTACHMENT1);
    gl.glReadPixels(0, 0, 64, 64, GL_RED_INTEGER, GL_INT, out.places.data());
    pick.destroy();
    return out;
  }

  OpenGLFunctions gl;
  Shader vs, gs, fs;
  Program prog;
  tulk::gl::Framebuffer<OpenGLFunctions> fb;
  tulk::gl::BufferTextures<OpenGLFunctions> textures;
  GLuint vbo = 0, vao = 0, ibo = 0;
};

TEST_F(Drawing, TheVolumeShowsEachRaysBrightestVoxel) {
  build("/glsl/volume.vert", nullptr, "/glsl/volume.frag");
  // 4 x 4 x 4 voxels; along z each column holds a, a + 50, a + 20, a + 5.
  std::vector<std::uint8_t> voxels;
  const int rise[] = {0, 50, 20, 5};
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) voxels.push_back(static_cast<std::uint8_t>(10 * x + 30 * y + rise[z]));
  GLuint tex = 0;
  gl.glGenTextures(1, &tex);
  gl.glActiveTexture(GL_TEXTURE1);
  gl.glBindTexture(GL_TEXTURE_3D, tex);
  gl.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glTexImage3D(GL_TEXTURE_3D, 0, GL_R8, 4, 4, 4, 0, GL_RED, GL_UNSIGNED_BYTE, voxels.data());
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Clip space straight onto the texture's unit cube.
  auto to_tex = tulk::mat4<float>::identity();
  for (int i = 0; i < 3; ++i) {
    to_tex(i, i) = 0.5f;
    to_tex(i, 3) = 0.5f;
  }
  const auto id = tulk::mat4<float>::identity();
  gl.glUniformMatrix4fv(loc("mrProj"), 1, GL_FALSE, id.data());
  gl.glUniformMatrix4fv(loc("mrView"), 1, GL_FALSE, id.data());
  gl.glUniformMatrix4fv(loc("mrTex"), 1, GL_FALSE, to_tex.data());
  gl.glUniform3f(loc("zparsCube"), -1, 1, 1.0f / 64);
  gl.glUniform2f(loc("xfunc_cube"), 0, 1);
  gl.glUniform3f(loc("color_volume"), 1, 1, 1);
  gl.glUniform1i(loc("tex3d_cube"), 1);
  target(4, 4);
  const std::vector<std::array<float, 3>> quad{{-1, 1, 0}, {-1, -1, 0}, {1, 1, 0}, {1, -1, 0}};
  vertices(quad);
  gl.glEnableVertexAttribArray(0);
  gl.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
  gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  const auto p = pixels(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int alpha = p[static_cast<std::size_t>((y * 4 + x) * 4 + 3)];
      EXPECT_NEAR(alpha, 10 * x + 30 * y + 50, 1) << x << "," << y;
    }
  gl.glDeleteTextures(1, &tex);
  gl.glActiveTexture(GL_TEXTURE0);
  EXPECT_EQ(gl.glGetError(), 0u);
}

TEST_F(Drawing, EdgesAreCapsulesInTheirColourOrRed) {
  // A segment from x -20 to 20 (fixed point), examined when both ends
  // carry bit 16.
  use_edge_program();
  gl.glUniform2f(loc("thickness"), 2, 2);  // examined: radius 4, else 2
  gl.glUniform3f(loc("colors[0]"), 0, 1, 0);
  edge_vertices({{{-20 * 1024, 0, 0}, 0x10000},
                 {{20 * 1024, 0, 0}, 0x10000},
                 {{-20 * 1024, 0, 0}, 0},
                 {{20 * 1024, 0, 0}, 0}});
  const auto at = [](const std::vector<std::uint8_t>& p, int x, int y) {
    const auto i = static_cast<std::size_t>((y * 64 + x) * 4);
    return std::array<int, 4>{p[i], p[i + 1], p[i + 2], p[i + 3]};
  };
  target(64, 64);
  edge_list({0, 1});
  draw_segments(2);
  auto p = pixels(64, 64);
  EXPECT_GT(at(p, 32, 32)[1], 200);  // green, shaded brightest in the middle
  EXPECT_EQ(at(p, 32, 32)[0], 0);
  EXPECT_EQ(at(p, 32, 32)[3], 255);
  EXPECT_GT(at(p, 32, 35)[1], 0);   // within the radius of 4
  EXPECT_EQ(at(p, 32, 38)[3], 0);   // outside it
  EXPECT_GT(at(p, 54, 32)[1], 0);   // the rounded end reaches 4 beyond
  EXPECT_EQ(at(p, 58, 32)[3], 0);
  EXPECT_EQ(at(p, 55, 35)[3], 0);   // but not into the corners

  fb.destroy();
  target(64, 64);
  edge_list({2, 3});
  draw_segments(2);
  p = pixels(64, 64);
  EXPECT_GT(at(p, 14, 32)[0], 150);  // red near the ends, alpha 0.7
  EXPECT_NEAR(at(p, 14, 32)[3], 178, 2);
  EXPECT_NEAR(at(p, 32, 32)[3], 3, 1);  // faint in the middle
  EXPECT_EQ(at(p, 14, 32)[1], 0);
  EXPECT_EQ(at(p, 32, 35)[3], 0);  // radius 2 only
  EXPECT_EQ(gl.glGetError(), 0u);
}

TEST_F(Drawing, MarksKeepTheirPixelSize) {
  build("/glsl/mark.vert", "/glsl/mark.geom", "/glsl/mark.frag");
  // The shared geometry's unit circle (32 points), anchored at world
  // (10, 0, 0) with size 11: a ring of radius 11 x umpp world units.
  std::vector<std::array<float, 3>> circle;
  for (int k = 0; k < 32; ++k)
    circle.push_back({static_cast<float>(std::cos(k * M_PI / 16)), static_cast<float>(std::sin(k * M_PI / 16)), 0});
  vertices(circle);
  gl.glEnableVertexAttribArray(0);
  gl.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
  unit_pixel_view();
  gl.glUniform3i(loc("p0int"), 0, 0, 0);
  gl.glUniform4i(loc("center"), 10 * 1024, 0, 0, 11);
  gl.glUniform1f(loc("umpp"), 0.5f);  // half a pixel
  gl.glUniform3f(loc("color"), 1, 1, 0);
  target(64, 64);
  gl.glDrawArrays(GL_LINE_LOOP, 0, 32);
  const auto p = pixels(64, 64);
  const auto alpha = [&](int x, int y) { return p[static_cast<std::size_t>((y * 64 + x) * 4 + 3)]; };
  // Centre at pixel 42 (32 + 10); the ring at 5.5 pixels, about a pixel
  // wide on either side.
  EXPECT_EQ(alpha(42, 32), 0);
  EXPECT_EQ(alpha(47, 32), 255);
  EXPECT_EQ(alpha(36, 32), 255);
  EXPECT_EQ(alpha(42, 37), 255);
  EXPECT_EQ(alpha(42, 40), 0);
  EXPECT_EQ(alpha(50, 32), 0);
  EXPECT_EQ(gl.glGetError(), 0u);
}

TEST_F(Drawing, SortLaysTheNearerLayerOverTheVolume) {
  build("/glsl/sort.vert", nullptr, "/glsl/sort.frag");
  // Three pixels: an opaque red at depth 0.3 before a half white volume; a
  // blue volume alone; a half blue volume at 0.2 before an opaque green.
  // The volume layer is premultiplied, as blending it onto alpha 0 makes it;
  // a fourth pixel's dark volume at 0.2 covers nothing of a green at 0.8.
  // A fifth: a faint red at 0.3 (an unexamined segment's middle) before a
  // bright volume, the surface texel as the canvas clears it (alpha 1 at
  // depth 1): the volume shows through.
  struct layer {
    std::array<std::uint8_t, 20> color;
    std::array<float, 5> depth;
  };
  const layer opaque{{255, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 255, 0, 255, 0, 255, 255, 0, 0, 3},
                     {0.3f, 1, 0.8f, 0.8f, 0.3f}};
  const layer surface{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}, {1, 1, 1, 1, 1}};
  const layer volume{{128, 128, 128, 128, 0, 0, 255, 255, 0, 0, 128, 128, 0, 0, 0, 0, 200, 200, 200, 200},
                     {0.6f, 0.5f, 0.2f, 0.2f, 0.6f}};
  std::vector<GLuint> textures;
  const auto make = [&](GLint unit, const void* data, bool depth) {
    GLuint t = 0;
    gl.glGenTextures(1, &t);
    textures.push_back(t);
    gl.glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
    gl.glBindTexture(GL_TEXTURE_2D, t);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    if (depth)
      gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, 5, 1, 0, GL_DEPTH_COMPONENT, GL_FLOAT, data);
    else
      gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 5, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
  };
  for (const auto& [name, unit] : tulk::fix::sort_samplers) gl.glUniform1i(loc(name), unit);
  make(4, opaque.color.data(), false);
  make(3, opaque.depth.data(), true);
  make(6, surface.color.data(), false);
  make(5, surface.depth.data(), true);
  make(8, volume.color.data(), false);
  make(7, volume.depth.data(), true);
  gl.glActiveTexture(GL_TEXTURE0);
  target(5, 1);
  const std::vector<std::array<float, 3>> quad{{-1, 1, 0}, {-1, -1, 0}, {1, 1, 0}, {1, -1, 0}};
  vertices(quad);
  gl.glEnableVertexAttribArray(0);
  gl.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
  gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  const auto p = pixels(5, 1);
  const std::array<std::array<int, 4>, 5> want{
      {{255, 0, 0, 255}, {0, 0, 255, 255}, {0, 127, 128, 255}, {0, 255, 0, 255}, {201, 198, 198, 255}}};
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(p[i * 4 + c], want[i][c], 2) << "pixel " << i << " channel " << c;
  gl.glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  EXPECT_EQ(gl.glGetError(), 0u);
}

// A cube's texture holds its voxels row for row, padding included, also
// when the view's next cube is written into the same texture.
TEST_F(Drawing, CubeTexturesHoldTheVoxelsAndTakeTheNextCube) {
  tulk::fix::ViewerShared<OpenGLFunctions> shared;
  shared.initialize();
  const auto filled = [](int seed) {
    tulk::cube c(tulk::cube_type::u8, {5, 3, 2});  // rows of 8 bytes
    for (std::uint64_t i = 0; i < c.zstride() * 2; ++i) c.data()[i] = static_cast<char>(seed + 3 * i);
    return c;
  };
  const auto texels = [&](int index) {
    std::vector<char> out(8 * 3 * 2);
    gl.glBindTexture(GL_TEXTURE_3D, shared.textures()[static_cast<std::size_t>(index)].tex);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.glGetTexImage(GL_TEXTURE_3D, 0, GL_RED, GL_UNSIGNED_BYTE, out.data());
    return out;
  };
  const tulk::cube a = filled(1), b = filled(100);
  int slot = shared.replaceTexture(0, a);
  EXPECT_EQ(texels(slot), std::vector<char>(a.data(), a.data() + 48));
  const GLuint name = shared.textures()[static_cast<std::size_t>(slot)].tex;
  slot = shared.replaceTexture(slot, b);
  EXPECT_EQ(shared.textures()[static_cast<std::size_t>(slot)].tex, name);
  EXPECT_EQ(texels(slot), std::vector<char>(b.data(), b.data() + 48));
  shared.release_texture(slot);
  shared.deinitialize();
  gl.glActiveTexture(GL_TEXTURE0);
  EXPECT_EQ(gl.glGetError(), 0u);
}

// Picking: the edge program with PICK_MODE writes the edge's id and, per
// pixel, the segment's first vertex x 16 plus the sixteenths along it.
TEST_F(Drawing, PickedEdgesTellTheirIdAndPlace) {
  use_edge_pick_program(77);
  // A polyline of two segments: x -20 .. 0 .. 20 along y = 0, its vertices
  // in order (as the traced path draws).
  edge_vertices({{{-20 * 1024, 0, 0}, 0}, {{0, 0, 0}, 0}, {{20 * 1024, 0, 0}, 0}});
  const auto [ids, places] = pick_segments(3);
  const auto at = [](int x, int y) { return static_cast<std::size_t>(y * 64 + x); };
  EXPECT_EQ(ids[at(22, 32)], 77u);
  EXPECT_EQ(ids[at(22, 40)], 0u);      // off the edge
  EXPECT_EQ(places[at(22, 40)], -1);
  // Pixel 22 is world x -9.5: halfway along the first segment.
  EXPECT_EQ(places[at(22, 32)], 0 * 16 + 8);
  // Pixel 47 is world x 15.5: 0.775 along the second.
  EXPECT_EQ(places[at(47, 32)], 1 * 16 + 12);
  EXPECT_EQ(gl.glGetError(), 0u);
}

// A draw list picks its runs out of the vertex buffer: a segment joins
// neighbouring entries only, never across the restart index, and tells the
// vertex it starts at in the buffer.
TEST_F(Drawing, DrawListsBreakAtTheRestartIndex) {
  use_edge_pick_program(5);
  edge_vertices({{{-20 * 1024, -10 * 1024, 0}, 0},
                 {{-5 * 1024, -10 * 1024, 0}, 0},
                 {{0, -25 * 1024, 0}, 0},
                 {{5 * 1024, 10 * 1024, 0}, 0},
                 {{20 * 1024, 10 * 1024, 0}, 0}});
  edge_list({0, 1, tulk::fix::restart_index, 3, 4});
  const auto [ids, places] = pick_segments(5);
  // Pixel (x, y) is world (x - 31.5, y - 31.5).
  struct probe {
    const char* what;
    int x, y;
    GLuint id;
    GLint place;
  };
  const probe probes[] = {
      {"first run, 0.57 along", 20, 22, 5, 0 * 16 + 9},
      {"second run, 0.57 along", 45, 42, 5, 3 * 16 + 9},
      {"vertex 1 to the unlisted 2", 29, 14, 0, -1},
      {"the unlisted 2 to vertex 3", 34, 24, 0, -1},
      {"across the restart", 32, 32, 0, -1},
  };
  for (const auto& p : probes) {
    const auto i = static_cast<std::size_t>(p.y * 64 + p.x);
    EXPECT_EQ(ids[i], p.id) << p.what;
    EXPECT_EQ(places[i], p.place) << p.what;
  }
  EXPECT_EQ(gl.glGetError(), 0u);
}

TEST_F(Drawing, LinesAreBandsOfTheirUnit) {
  build("/glsl/line.vert", "/glsl/line.geom", "/glsl/line.frag");
  unit_pixel_view();
  gl.glUniform3i(loc("p0int"), 0, 0, 0);
  gl.glUniform1f(loc("umpp"), 1.5f);
  gl.glUniform3f(loc("color"), 1, 0, 1);
  struct vertex {
    std::array<int, 3> pos;
    unsigned misc;
  };
  // A vertical line at x 0 from y -10 to 10.
  const std::vector<vertex> line{{{0, -10 * 1024, 0}, 0}, {{0, 10 * 1024, 0}, 0}};
  vertices(line);
  gl.glEnableVertexAttribArray(0);
  gl.glVertexAttribIPointer(0, 3, GL_INT, 16, nullptr);
  gl.glEnableVertexAttribArray(1);
  gl.glVertexAttribIPointer(1, 1, GL_UNSIGNED_INT, 16, reinterpret_cast<const void*>(12));
  target(64, 64);
  gl.glDrawArrays(GL_LINES, 0, 2);
  const auto p = pixels(64, 64);
  const auto px = [&](int x, int y) {
    const auto i = static_cast<std::size_t>((y * 64 + x) * 4);
    return std::array<int, 4>{p[i], p[i + 1], p[i + 2], p[i + 3]};
  };
  EXPECT_EQ(px(32, 32), (std::array<int, 4>{255, 0, 255, 255}));
  EXPECT_EQ(px(31, 32)[3], 255);  // within 1.5 of x 0
  EXPECT_EQ(px(34, 32)[3], 0);
  EXPECT_EQ(px(32, 42)[3], 255);  // one unit beyond the end
  EXPECT_EQ(px(32, 44)[3], 0);
  EXPECT_EQ(gl.glGetError(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
