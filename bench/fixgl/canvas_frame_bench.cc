// The editor canvas's frame at 10^5 and 10^6 nodes (edges of 100 nodes)
// on the session's own painting, in a real context (run it on a display,
// e.g. tests/testutil/own-display):
//   - the reconstruction's share of a frame (the frame minus the same
//     frame in data-only mode) beside one glDrawArrays(GL_LINE_STRIP) of
//     the same vertex count through a pass-through program into the same
//     framebuffer: goals 2.5x at 10^5, 2x at 10^6;
//   - at the larger size, a click (pick pass, target, the next frame)
//     beside one steady frame: goal 2x;
//   - a staged snapshot to its first drawn frame (apply, edge uploads,
//     draw lists, the frame; the recording window has no neuron list)
//     beside the model's own init + apply of the same bytes: goal 2x.
// Every figure is the median of a few rounds, each ended by glFinish.
#include "fix/session-impl.hh"

#include <QApplication>
#include <QOpenGLWidget>
#include <QSurfaceFormat>
#include <QtTest/QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "corelib/model.hh"
#include "fix/opengl-functions.hh"
#include "fix/resources/resources.hh"
#include "gl/session-canvas.hh"
#include "recording-adapter.hh"

namespace tulk::fix {
struct canvas_test_access {
  template <class S>
  static void ready(S& s, double zoom) {
    s._zoom = {zoom, zoom};
    s._cur_pos = Position{0, 0, 0, 0, 1};
    s.change_stage(SessionStage::Ready);
    s._state_man.change({s._st_cur_pos, s._st_model});
    s._state_man.apply_changes();
    s.template updateMVPMatrices<0>();
    s.template updateMVPMatrices<1>();
  }
  template <class S>
  static void data_only(S& s, bool on) {
    s._data_only = on;
  }
  template <class S>
  static GLuint opaque(S& s) {
    return s._gl.opaque.name();
  }
};
}  // namespace tulk::fix

namespace {

using tulk::fix::canvas_test_access;
using tulk::fix::OpenGLFunctions;
using clk = std::chrono::steady_clock;
using adapter = fix_testing::basic_recording_adapter<OpenGLFunctions, tulk::fix::Resources>;
using session_type = tulk::fix::SessionImpl<adapter, OpenGLFunctions>;

class bench_canvas : public QOpenGLWidget {
 public:
  explicit bench_canvas(std::shared_ptr<session_type> s) : _session(std::move(s)) {}
  ~bench_canvas() override {
    makeCurrent();
    _session->deinit_opengl();
    doneCurrent();
  }

 protected:
  void initializeGL() override { _session->init_opengl(1, width(), height()); }
  void resizeGL(int w, int h) override { _session->canvas_resize(w, h); }
  void paintGL() override {}

 private:
  std::shared_ptr<session_type> _session;
};

// Edges of 100 nodes, random walks in a cube of +-80 units.
tulk::model_state forest(std::size_t nodes, std::vector<tulk::node_attr>& all) {
  tulk::model_state st;
  st.commit_num = 1;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> start(-80, 80), step(-0.8, 0.8);
  std::uint32_t id = 1;
  for (std::size_t done = 0; done < nodes; done += 100) {
    tulk::model_state::edge e;
    double x = start(rng), y = start(rng), z = start(rng) / 4;
    for (int i = 0; i < 100; ++i) {
      e.nodes.push_back(id++);
      tulk::node_attr a(x, y, z, 0, 3);
      a.misc |= tulk::misc_examined;
      e.points.push_back(a);
      all.push_back(a);
      x += step(rng), y += step(rng), z += step(rng) / 4;
    }
    st.edges.push_back(std::move(e));
  }
  return st;
}

template <class F>
double median_ms(int rounds, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto a = clk::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(clk::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

const char* kVert = R"(#version 330 core
layout(location = 0) in ivec3 pos;
void main() { gl_Position = vec4(vec3(pos) / (1024.0 * 100.0), 1.0); }
)";
const char* kFrag = R"(#version 330 core
layout(location = 0) out vec4 c;
void main() { c = vec4(1.0, 1.0, 0.0, 1.0); }
)";

// One line strip of the same vertices through a pass-through program.
struct floor_strip {
  OpenGLFunctions gl;
  GLuint prog = 0, vao = 0, vbo = 0;
  GLsizei count = 0;
  void make(const std::vector<tulk::node_attr>& pts) {
    gl.initializeOpenGLFunctions();
    const auto shader = [&](GLenum kind, const char* src) {
      GLuint s = gl.glCreateShader(kind);
      gl.glShaderSource(s, 1, &src, nullptr);
      gl.glCompileShader(s);
      return s;
    };
    const GLuint vs = shader(GL_VERTEX_SHADER, kVert), fs = shader(GL_FRAGMENT_SHADER, kFrag);
    prog = gl.glCreateProgram();
    gl.glAttachShader(prog, vs);
    gl.glAttachShader(prog, fs);
    gl.glLinkProgram(prog);
    gl.glDeleteShader(vs);
    gl.glDeleteShader(fs);
    gl.glGenVertexArrays(1, &vao);
    gl.glBindVertexArray(vao);
    gl.glGenBuffers(1, &vbo);
    gl.glBindBuffer(GL_ARRAY_BUFFER, vbo);
    gl.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(pts.size() * sizeof(tulk::node_attr)), pts.data(), GL_STATIC_DRAW);
    gl.glEnableVertexAttribArray(0);
    gl.glVertexAttribIPointer(0, 3, GL_INT, 16, nullptr);
    gl.glBindVertexArray(0);
    count = GLsizei(pts.size());
  }
  void draw(GLuint fbo, int w, int h) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.glViewport(0, 0, w, h);
    gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    gl.glUseProgram(prog);
    gl.glBindVertexArray(vao);
    gl.glDrawArrays(GL_LINE_STRIP, 0, count);
    gl.glBindVertexArray(0);
  }
  void destroy() {
    gl.glDeleteBuffers(1, &vbo);
    gl.glDeleteVertexArrays(1, &vao);
    gl.glDeleteProgram(prog);
  }
};

void run(std::size_t nodes, bool click) {
  fix_testing::session_loops loops;
  auto session = std::make_shared<session_type>(loops);
  fix_testing::recording_window window;
  std::unique_ptr<bench_canvas> canvas;
  window.canvas_framebuffer = [&] { return canvas->defaultFramebufferObject(); };
  window.make_current = [&] { canvas->makeCurrent(); };
  window.done_current = [&] { canvas->doneCurrent(); };
  session->constructed(&window);
  canvas = std::make_unique<bench_canvas>(session);
  canvas->resize(800, 600);
  canvas->show();
  if (!QTest::qWaitForWindowExposed(canvas.get())) std::printf("the canvas was not shown\n");
  std::vector<tulk::node_attr> pts;
  double init_ms = 0, apply_ms = 0;
  {
    const auto st = forest(nodes, pts);
    std::stringbuf sb;
    st.save(sb);
    std::stringbuf in(sb.str());
    const auto t0 = clk::now();
    {
      tulk::edge_model::loader ld(session->model());
      ld.init(in);
    }
    init_ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    const auto t1 = clk::now();
    tulk::edge_model::updater up(session->model());
    up.apply();
    apply_ms = std::chrono::duration<double, std::milli>(clk::now() - t1).count();
  }
  canvas_test_access::ready(*session, 100);
  canvas->makeCurrent();
  OpenGLFunctions gl;
  gl.initializeOpenGLFunctions();
  const auto frame = [&] {
    session->canvas_render();
    gl.glFinish();
  };
  // The first frame uploads every edge and builds the draw lists.
  const double first_ms = median_ms(1, frame);
  std::printf("%zu nodes: staged snapshot to the first frame (apply %.1f + frame %.1f) %.1f ms; "
              "the model's init + apply %.1f ms; ratio %.2f (goal 2.0)\n",
              nodes, apply_ms, first_ms, apply_ms + first_ms, init_ms + apply_ms,
              (apply_ms + first_ms) / (init_ms + apply_ms));
  const int rounds = nodes > 200000 ? 3 : 7;
  const double full = median_ms(rounds, frame);
  canvas_test_access::data_only(*session, true);
  const double empty = median_ms(rounds, frame);
  canvas_test_access::data_only(*session, false);
  floor_strip strip;
  strip.make(pts);
  const auto& fb = session->view_geom().fb;
  const double floor = median_ms(rounds, [&] {
    strip.draw(canvas_test_access::opaque(*session), fb.width, fb.height);
    gl.glFinish();
  });
  strip.destroy();
  const double share = full - empty;
  std::printf("%zu nodes: frame %.2f ms, empty frame %.2f ms, reconstruction %.2f ms; one line strip %.2f ms; "
              "ratio %.2f (goal %.1f)\n",
              nodes, full, empty, share, floor, share / floor, nodes > 200000 ? 2.0 : 2.5);
  if (click) {
    frame();
    const double steady = median_ms(rounds, frame);
    canvas->doneCurrent();
    // A click on a node near the middle: the pick runs at the release, the
    // frame after it shows the target.
    const double clicked = median_ms(rounds, [&] {
      session->canvas_pressed(1, 400, 300, false, false, false, false);
      session->canvas_released(0, 400, 300);
      canvas->makeCurrent();
      frame();
      canvas->doneCurrent();
    });
    std::printf("%zu nodes: click to the next frame %.2f ms, steady frame %.2f ms; ratio %.2f (goal 2.0)\n", nodes,
                clicked, steady, clicked / steady);
    canvas->makeCurrent();
  }
  canvas->doneCurrent();
  canvas.reset();
}

}  // namespace

int main(int argc, char** argv) {
  fix_testing::use_gl33_core();
  QApplication app(argc, argv);
  run(100000, false);
  run(1000000, true);
  return 0;
}
