// The session's canvas set-up over the recording GL provider (no context):
// what a complete set-up builds for an 801 x 600 canvas, that a failed one
// deletes everything it made, shows its reason in the critical box and
// makes no further GL call, and that the teardown leaves no name behind.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fix/session-impl.hh"
#include "recording-adapter.hh"
#include "recording-gl-funcs.hh"
#include "testutil/debug-lines.hh"

namespace {

using namespace fix_testing;
using session_type = tulk::fix::SessionImpl<recording_adapter, null_gl>;
using lines = std::vector<std::string>;
using tulk_test::gl_log;

std::size_t count(const lines& l, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& c : l) n += c.starts_with(prefix);
  return n;
}

// The GL names made and not deleted, from the log's lines.
std::set<unsigned> live_names(const lines& log) {
  static const std::regex made(R"(^gl(Gen\w+|Create\w+)\(.*\) -> ([\d, ]+)$)");
  static const std::regex gone(R"(^glDelete\w+\(([\d, ]+)\)$)");
  std::set<unsigned> live;
  const auto each = [](const std::string& list, const std::function<void(unsigned)>& f) {
    std::istringstream in(list);
    for (std::string n; std::getline(in, n, ',');) f(static_cast<unsigned>(std::stoul(n)));
  };
  for (const auto& l : log) {
    std::smatch m;
    if (std::regex_match(l, m, made)) each(m[2], [&](unsigned n) { live.insert(n); });
    if (std::regex_match(l, m, gone)) each(m[1], [&](unsigned n) { live.erase(n); });
  }
  return live;
}

class SessionGl : public ::testing::Test {
 protected:
  void SetUp() override {
    gl_log().reset();
    tree_resources::hidden().clear();
    session = std::make_shared<session_type>(loops);
    window = std::make_unique<recording_window>();
    on_gui([&] { session->constructed(window.get()); });
  }
  void TearDown() override {
    tree_resources::hidden().clear();
    std::weak_ptr<session_type> weak = session;
    session.reset();
    loops.run_until([&] { return weak.expired(); }, std::chrono::seconds(5));
  }
  void on_gui(const std::function<void()>& fn) { loops.run_on_gui(fn); }
  // Runs fn on the GUI loop; the debug lines it printed.
  lines debug_of(const std::function<void()>& fn) {
    lines out;
    on_gui([&] { out = tulk_test::capture_debug(fn); });
    return out;
  }
  static lines not_deleted(const lines& debug) {
    lines out;
    for (const auto& l : debug)
      if (l.ends_with("not deleted")) out.push_back(l);
    return out;
  }

  session_loops loops;
  std::unique_ptr<recording_window> window;
  std::shared_ptr<session_type> session;
};

TEST_F(SessionGl, ACompleteSetUpBuildsTheCanvas) {
  on_gui([&] { session->init_opengl(1, 801, 600); });
  const lines log = gl_log().take();
  const auto& g = session->view_geom();
  EXPECT_TRUE(session->canvas_gl_state().ready);
  EXPECT_EQ(g.fb.width, 801);
  EXPECT_EQ(g.fb.height, 600);
  EXPECT_EQ(g.fb.inset, 192);
  EXPECT_EQ(g.tex_w, 864);
  EXPECT_EQ(g.tex_h, 656);
  // Five framebuffers: four full-size ones and the pick buffer.
  EXPECT_EQ(count(log, "glGenFramebuffers(1)"), 5u);
  EXPECT_EQ(count(log, "glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, 864, 656"), 4u);
  EXPECT_EQ(count(log, "glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, 128, 128"), 1u);
  // Eight programs from 20 shaders (the edge programs without a geometry
  // stage), every shader deleted once linked.
  EXPECT_EQ(count(log, "glCreateProgram()"), 8u);
  EXPECT_EQ(count(log, "glCreateShader("), 20u);
  EXPECT_EQ(count(log, "glDeleteShader("), 20u);
  EXPECT_EQ(count(log, "glBufferData(GL_ARRAY_BUFFER, 6048, null, GL_STATIC_DRAW)"), 1u);
  EXPECT_EQ(count(log, "glBlendFuncSeparate("), 1u);
  // The two pick programs compile with the define after the version line.
  std::size_t with_define = 0;
  for (const auto& pieces : gl_log().shader_sources) {
    if (pieces.size() != 4) continue;
    EXPECT_EQ(pieces[0], "#version 330 core\n");
    EXPECT_EQ(pieces[1], "#define PICK_MODE");
    EXPECT_EQ(pieces[2], "\n#line 2\n");
    ++with_define;
  }
  EXPECT_EQ(with_define, 5u);
  // The samplers: the cube on unit 1, the six layers of the sort pass on
  // 3..8, the edge programs' vertices and draw lists on 9 and 10.
  std::set<std::string> units;
  for (const auto& l : log)
    if (l.starts_with("glUniform1i(")) units.insert(l.substr(l.rfind(' ') + 1));
  EXPECT_EQ(units, (std::set<std::string>{"1)", "3)", "4)", "5)", "6)", "7)", "8)", "9)", "10)"}));
  // Without connection arguments the login dialog comes next.
  loops.settle(std::chrono::milliseconds(50));
  EXPECT_TRUE(window->has("display_login"));
  EXPECT_TRUE(window->has("ui_enable_action|file_open|0"));
  EXPECT_FALSE(window->has("ui_critical_error"));

  const lines debug = debug_of([&] { session->deinit_opengl(); });
  EXPECT_EQ(not_deleted(debug), lines{});
  lines all = log;
  for (auto& l : gl_log().take()) all.push_back(l);
  EXPECT_EQ(live_names(all), std::set<unsigned>{});
  // Nothing is left for the destructors to report.
  const lines at_end = tulk_test::capture_debug([&] {
    std::weak_ptr<session_type> weak = session;
    session.reset();
    ASSERT_TRUE(weak.expired());
  });
  EXPECT_EQ(not_deleted(at_end), lines{});
}

TEST_F(SessionGl, AFailedSetUpDeletesWhatItMadeAndSaysWhy) {
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<row> rows = {
      {"no 3.3 core table", [] { gl_log().init_ok = false; }, "failed to initialize opengl functions"},
      {"a source missing from the set", [] { tree_resources::hidden().insert("/glsl/mark.geom"); },
       "/glsl/mark.geom"},
      {"a shader that does not compile",
       [] {
         gl_log().compile_status = 0;
         gl_log().info_log = "0:5(3): error: syntax error";
       },
       "0:5(3): error: syntax error"},
      {"a program that does not link",
       [] {
         gl_log().link_status = 0;
         gl_log().info_log = "error: unresolved input";
       },
       "error: unresolved input"},
      {"an incomplete framebuffer", [] { gl_log().framebuffer_status = 36054; }, "err check fbo 36054"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    r.arrange();
    lines debug = debug_of([&] { session->init_opengl(1, 801, 600); });
    EXPECT_FALSE(session->canvas_gl_state().ready);
    EXPECT_EQ(window->first("ui_critical_error"), "ui_critical_error|Unable to initialize canvas.|" + r.reason + "|");
    EXPECT_EQ(live_names(gl_log().take()), std::set<unsigned>{});
    // Nothing more is drawn, resized or torn down on half a set-up.
    on_gui([&] {
      session->canvas_resize(1000, 700);
      session->canvas_render();
    });
    for (const auto& l : debug_of([&] { session->deinit_opengl(); })) debug.push_back(l);
    EXPECT_EQ(gl_log().take(), lines{});
    loops.settle(std::chrono::milliseconds(50));
    EXPECT_FALSE(window->has("display_login"));
    const lines at_end = tulk_test::capture_debug([&] { session.reset(); });
    for (const auto& l : at_end) debug.push_back(l);
    EXPECT_EQ(not_deleted(debug), lines{});
  }
}

TEST_F(SessionGl, AMissingUniformStillBuilds) {
  gl_log().missing_uniforms = {"colors[0]"};
  const lines debug = debug_of([&] { session->init_opengl(1, 640, 480); });
  EXPECT_TRUE(session->canvas_gl_state().ready);
  EXPECT_EQ(session->canvas_gl_state().u_edge.colors, -1);
  EXPECT_EQ(session->canvas_gl_state().u_vert2.colors, -1);
  EXPECT_GE(session->canvas_gl_state().u_edge.mView, 0);
  EXPECT_EQ(count(debug, "get loc failed: "), 2u);
  on_gui([&] { session->deinit_opengl(); });
}

TEST_F(SessionGl, ResizingKeepsTexturesForSmallSteps) {
  on_gui([&] { session->init_opengl(1, 801, 600); });
  // Each row resizes the canvas; the textures follow only large steps.
  struct row {
    int w, h;
    int tex_w, tex_h;
    bool realloc;
  };
  const row rows[] = {
      {801, 600, 864, 656, true},   // the first resize sizes them
      {850, 649, 864, 656, false},  // grown by 49
      {800, 592, 864, 656, false},  // back, and 64 below the allocation's base
      {913, 600, 976, 656, true},   // 49 beyond the texture: reallocated
      {913, 600, 976, 656, false},
      {400, 300, 464, 352, true},
  };
  for (const auto& r : rows) {
    gl_log().take();
    on_gui([&] { session->canvas_resize(r.w, r.h); });
    const auto log = gl_log().take();
    const auto& g = session->view_geom();
    EXPECT_EQ(g.fb.width, r.w) << r.w;
    EXPECT_EQ(g.tex_w, r.tex_w) << r.w;
    EXPECT_EQ(g.tex_h, r.tex_h) << r.w;
    // Four framebuffers of two textures each; the pick buffer keeps 128.
    EXPECT_EQ(count(log, "glTexImage2D("), r.realloc ? 8u : 0u) << r.w;
    EXPECT_EQ(count(log, "glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, " + std::to_string(r.tex_w) + ", " +
                             std::to_string(r.tex_h)),
              r.realloc ? 4u : 0u)
        << r.w;
  }
  on_gui([&] { session->deinit_opengl(); });
}

}  // namespace
