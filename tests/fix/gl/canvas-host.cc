// The session's canvas set-up in a real 3.3 core context: a small
// QOpenGLWidget (the test's stand-in for the editor's canvas) drives the
// session over the recording window adapter and Qt's function table, on
// Mesa's software renderer and a display of its own. The set-up builds
// its five framebuffers and eight programs from the resource set, the
// framebuffer textures follow the resize table, a source missing from the
// set gives the box naming it with nothing left behind, and the teardown
// leaves no name for the destructors to report and no session behind the
// context.
#include "fix/session-impl.hh"

#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QSurfaceFormat>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fix/opengl-functions.hh"
#include "fix/resources/resources.hh"
#include "gl/session-canvas.hh"
#include "recording-adapter.hh"
#include "testutil/debug-lines.hh"

namespace {

using tulk::fix::OpenGLFunctions;
using lines = std::vector<std::string>;

// The resource set, with paths a test hides.
struct hiding_resources {
  static std::set<std::string>& hidden() {
    static std::set<std::string> paths;
    return paths;
  }
  QByteArray load(const char* path) const {
    if (hidden().count(path)) return {};
    return tulk::fix::Resources{}.load(path);
  }
};

using adapter = fix_testing::basic_recording_adapter<OpenGLFunctions, hiding_resources>;
using session_type = tulk::fix::SessionImpl<adapter, OpenGLFunctions>;

using test_canvas = fix_testing::session_canvas<session_type>;

lines not_deleted(const lines& debug) {
  lines out;
  for (const auto& l : debug)
    if (l.ends_with("not deleted")) out.push_back(l);
  return out;
}

class Canvas : public ::testing::Test {
 protected:
  void SetUp() override {
    hiding_resources::hidden().clear();
    open();
  }
  // A fresh session on a fresh window.
  void open() {
    session = std::make_shared<session_type>(loops);
    window = std::make_unique<fix_testing::recording_window>();
    session->constructed(window.get());
  }
  void TearDown() override {
    close();
    hiding_resources::hidden().clear();
  }
  // The canvas drops the last reference, so the session, whose GL table is
  // bound to the canvas's context, goes before that context: Qt never frees
  // the function records of a table that outlives its context.
  void close() {
    session.reset();
    canvas.reset();
  }
  void show(int w, int h) {
    canvas = std::make_unique<test_canvas>(session);
    canvas->resize(w, h);
    canvas->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));
    QTest::qWait(50);
  }
  // Runs fn with the canvas's context current and a bound table.
  void with_context(const std::function<void(OpenGLFunctions&)>& fn) {
    canvas->makeCurrent();
    OpenGLFunctions gl;
    ASSERT_TRUE(gl.initializeOpenGLFunctions());
    fn(gl);
    canvas->doneCurrent();
  }
  static GLint texture_width(OpenGLFunctions& gl, GLuint tex, GLenum what = GL_TEXTURE_WIDTH) {
    GLint v = 0;
    gl.glBindTexture(GL_TEXTURE_2D, tex);
    gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, what, &v);
    return v;
  }

  fix_testing::session_loops loops;
  std::unique_ptr<fix_testing::recording_window> window;
  std::shared_ptr<session_type> session;
  std::unique_ptr<test_canvas> canvas;
};

TEST_F(Canvas, TheSetUpBuildsFramebuffersAndPrograms) {
  show(801, 600);
  const auto& gl_state = session->canvas_gl_state();
  ASSERT_TRUE(gl_state.ready) << window->first("ui_critical_error");
  with_context([&](OpenGLFunctions& gl) {
    for (const auto* fb : {&gl_state.opaque, &gl_state.surface, &gl_state.volume0, &gl_state.scale}) {
      EXPECT_TRUE(gl.glIsFramebuffer(fb->name()));
      EXPECT_EQ(texture_width(gl, fb->color_texture()), 864);
      EXPECT_EQ(texture_width(gl, fb->color_texture(), GL_TEXTURE_HEIGHT), 656);
      EXPECT_EQ(texture_width(gl, fb->depth_texture()), 864);
    }
    EXPECT_TRUE(gl.glIsFramebuffer(gl_state.pick.name()));
    EXPECT_EQ(texture_width(gl, gl_state.pick.textures()[1]), 128);
    EXPECT_EQ(texture_width(gl, gl_state.pick.textures()[2], GL_TEXTURE_HEIGHT), 128);
    for (const auto* p : {&gl_state.edge, &gl_state.vert2, &gl_state.edge_pick, &gl_state.vert2_pick, &gl_state.line,
                          &gl_state.mark, &gl_state.volume, &gl_state.sort}) {
      EXPECT_TRUE(gl.glIsProgram(p->name()));
      GLint linked = 0;
      gl.glGetProgramiv(p->name(), GL_LINK_STATUS, &linked);
      EXPECT_EQ(linked, 1);
    }
    // Painting sets these; none was optimised away.
    for (GLint loc : {gl_state.u_edge.colors, gl_state.u_edge.thickness, gl_state.u_edge_pick.edge_id,
                      gl_state.u_vert2.colors, gl_state.u_line.umpp, gl_state.u_mark.center,
                      gl_state.u_volume.zparsCube, gl_state.u_volume.mrTex})
      EXPECT_GE(loc, 0);
    EXPECT_EQ(gl.glGetError(), 0u);
  });
  EXPECT_EQ(session->view_geom().fb.width, 801);
  EXPECT_EQ(session->view_geom().fb.inset, 192);
  loops.settle(std::chrono::milliseconds(50));
  EXPECT_TRUE(window->has("display_login"));
  EXPECT_FALSE(window->has("ui_critical_error"));
}

TEST_F(Canvas, TexturesFollowTheResizeTable) {
  show(640, 480);
  ASSERT_TRUE(session->canvas_gl_state().ready);
  struct row {
    int w, h, tex_w, tex_h;
  };
  const row rows[] = {
      {801, 600, 864, 656},   // a new allocation
      {850, 649, 864, 656},   // grown by 49: kept
      {800, 592, 864, 656},   // shrunk by 64 from 864 - 64: kept
      {913, 600, 976, 656},   // too large: reallocated
      {2880, 1800, 2944, 1856},
      {300, 200, 352, 256},
  };
  for (const auto& r : rows) {
    with_context([&](OpenGLFunctions& gl) {
      session->canvas_resize(r.w, r.h);
      const auto& fb = session->canvas_gl_state().scale;
      EXPECT_EQ(texture_width(gl, fb.color_texture()), r.tex_w) << r.w;
      EXPECT_EQ(texture_width(gl, fb.depth_texture(), GL_TEXTURE_HEIGHT), r.tex_h) << r.w;
      EXPECT_EQ(texture_width(gl, session->canvas_gl_state().pick.textures()[1]), 128);
      EXPECT_EQ(gl.glGetError(), 0u);
    });
  }
  // The inset at factor 1 for the last sizes.
  EXPECT_EQ(session->view_geom().fb.inset, 96);
  // A window resized by the user keeps running.
  canvas->resize(1000, 700);
  QTest::qWait(100);
  EXPECT_EQ(session->view_geom().fb.width, static_cast<int>(1000 * canvas->devicePixelRatio()));
  EXPECT_TRUE(session->canvas_gl_state().ready);
}

TEST_F(Canvas, AMissingSourceGivesTheBoxNamingIt) {
  hiding_resources::hidden().insert("/glsl/volume.frag");
  lines debug;
  debug = tulk_test::capture_debug([&] {
    show(640, 480);
    canvas->update();
    QTest::qWait(50);
  });
  EXPECT_FALSE(session->canvas_gl_state().ready);
  EXPECT_EQ(window->first("ui_critical_error"), "ui_critical_error|Unable to initialize canvas.|/glsl/volume.frag|");
  with_context([&](OpenGLFunctions& gl) {
    // What the first programs and the framebuffers had made is gone.
    EXPECT_FALSE(gl.glIsProgram(1));
    EXPECT_EQ(session->canvas_gl_state().opaque.name(), 0u);
    EXPECT_EQ(gl.glGetError(), 0u);
  });
  for (const auto& l : tulk_test::capture_debug([&] {
         close();
       }))
    debug.push_back(l);
  EXPECT_EQ(not_deleted(debug), lines{});
  loops.settle(std::chrono::milliseconds(50));
  EXPECT_FALSE(window->has("display_login"));
}

TEST_F(Canvas, TheTeardownLeavesNothingBehind) {
  show(801, 600);
  ASSERT_TRUE(session->canvas_gl_state().ready);
  const lines debug = tulk_test::capture_debug([&] {
    close();
  });
  EXPECT_EQ(not_deleted(debug), lines{});
}

// The session, and with it every GL table bound to the canvas's context,
// is gone when that context starts to go down, also while the login
// dialog the set-up queued has not been shown yet; a canvas closed first
// gets no dialog.
TEST_F(Canvas, TheSessionGoesBeforeTheCanvasContext) {
  struct row {
    const char* name;
    bool drain;  // the GUI loop runs what the set-up queued before the close
  };
  for (const row& r : {row{"dialog still queued", false}, row{"dialog shown", true}}) {
    SCOPED_TRACE(r.name);
    open();
    show(640, 480);
    ASSERT_TRUE(session->canvas_gl_state().ready);
    if (r.drain) loops.settle(std::chrono::milliseconds(50));
    ASSERT_EQ(window->has("display_login"), r.drain);
    const std::weak_ptr<session_type> weak = session;
    bool context_gone = false, session_gone_first = false;
    QObject::connect(canvas->context(), &QOpenGLContext::aboutToBeDestroyed, [&] {
      context_gone = true;
      session_gone_first = weak.expired();
    });
    close();
    EXPECT_TRUE(context_gone);
    EXPECT_TRUE(session_gone_first);
    loops.settle(std::chrono::milliseconds(50));
    EXPECT_EQ(window->has("display_login"), r.drain);
  }
}

// Run with MESA_GL_VERSION_OVERRIDE=3.2 (a second ctest entry): no 3.3
// core table, so the box says so and nothing else happens.
TEST_F(Canvas, ALegacyContextGivesTheBox) {
  const char* v = std::getenv("MESA_GL_VERSION_OVERRIDE");
  if (!v || std::string(v) != "3.2") GTEST_SKIP() << "needs MESA_GL_VERSION_OVERRIDE=3.2";
  lines debug = tulk_test::capture_debug([&] {
    show(640, 480);
    canvas->update();
    QTest::qWait(50);
    close();
  });
  EXPECT_EQ(window->first("ui_critical_error"),
            "ui_critical_error|Unable to initialize canvas.|failed to initialize opengl functions|");
  EXPECT_EQ(not_deleted(debug), lines{});
  loops.settle(std::chrono::milliseconds(50));
  EXPECT_FALSE(window->has("display_login"));
}

}  // namespace

int main(int argc, char** argv) {
  fix_testing::use_gl33_core();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
