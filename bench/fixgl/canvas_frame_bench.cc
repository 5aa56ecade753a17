// The editor canvas's frame at 10^5 and 10^6 nodes (edges of 100 nodes)
// on the session's own painting, in a real context (run it on a display,
// e.g. tests/testutil/own-display):
//   - the reconstruction's share of a frame (the frame minus the same
//     frame in data-only mode) beside one glDrawArrays(GL_LINE_STRIP) of
//     the same vertex count through a pass-through program into the same
//     framebuffer: goals 2.5x at 10^5, 2x at 10^6;
//   - at the larger size, a click (pick pass, target, the next frame)
//     beside one steady frame: goal 2x;
//   - a staged snapshot to its first drawn frame (apply, the neuron list,
//     edge uploads, draw lists, the frame) beside the model's own init +
//     apply of the same bytes: goal 2x at 10^6.
// Every figure is the median of a few rounds, each ended by glFinish.
//
// The load row takes a fresh session, canvas and model in every round and
// alternates the floor's and the subject's turns. Its first round only
// warms up: there both meet memory that the process touches for the first
// time, whose page faults cost the model's init + apply 100 to 370 ms as
// the machine's state goes, against 45 to 85 ms on memory the process
// reuses, while a frame hardly depends on it. That first round is printed
// apart. (llvmpipe's first frame in a context still faults in its own
// binning memory, a few thousand pages; and with Mesa's shader cache
// empty, e.g. MESA_SHADER_CACHE_DISABLE=true, it compiles every program
// state it meets for the first time.)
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
#include "fix/neuron-list.hh"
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
  template <class A, class G>
  static A& adapter_of(SessionImpl<A, G>& s) {
    return s;
  }
  template <class S>
  static GLuint opaque(S& s) {
    return s._gl.opaque.name();
  }
  // What the session does with a staged load on the GUI thread, short of
  // the positions, texts and the snapshot dump.
  template <class S>
  static void apply_staged(S& s) {
    {
      edge_model::updater up(s._model);
      up.apply();
      s.canvas_model_changed(up._removed_edges);
      s.list_update(up);
    }
    s._state_man.apply_changes();
  }
};
}  // namespace tulk::fix

namespace {

using tulk::fix::canvas_test_access;
using tulk::fix::OpenGLFunctions;
using clk = std::chrono::steady_clock;
using adapter = fix_testing::basic_recording_adapter<OpenGLFunctions, tulk::fix::Resources>;
using session_type = tulk::fix::SessionImpl<adapter, OpenGLFunctions>;

// The recording adapter with the window's neuron list behind list_update.
class list_adapter : public adapter {
 public:
  using adapter::adapter;
  void list_update(const tulk::edge_model::updater& up) {
    adapter::list_update(up);
    _list.update(up);
  }
  int neurons() const { return _list.rowCount(); }

 private:
  tulk::fix::NeuronList _list;
};
using load_session = tulk::fix::SessionImpl<list_adapter, OpenGLFunctions>;

template <class Session>
class bench_canvas : public QOpenGLWidget {
 public:
  explicit bench_canvas(std::shared_ptr<Session> s) : _session(std::move(s)) {}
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
  std::shared_ptr<Session> _session;
};

// Edges of 100 nodes, random walks in a cube of +-80 units; with
// root_every > 0 every such edge's first node is a named neuron's root.
tulk::model_state forest(std::size_t nodes, std::vector<tulk::node_attr>& all, std::size_t root_every = 0) {
  tulk::model_state st;
  st.commit_num = 1;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> start(-80, 80), step(-0.8, 0.8);
  std::uint32_t id = 1;
  for (std::size_t done = 0; done < nodes; done += 100) {
    if (root_every && (done / 100) % root_every == 0) st.props.emplace_back(id, "root=n" + std::to_string(id));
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

double median_of(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double ms_since(clk::time_point a) { return std::chrono::duration<double, std::milli>(clk::now() - a).count(); }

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

// A session over the recording window with its canvas shown, 800x600.
template <class Session>
struct shown_session {
  fix_testing::session_loops& loops;
  std::shared_ptr<Session> session = std::make_shared<Session>(loops);
  fix_testing::recording_window window;
  std::unique_ptr<bench_canvas<Session>> canvas;
  OpenGLFunctions gl;

  explicit shown_session(fix_testing::session_loops& l) : loops(l) {
    window.canvas_framebuffer = [this] { return canvas->defaultFramebufferObject(); };
    window.make_current = [this] { canvas->makeCurrent(); };
    window.done_current = [this] { canvas->doneCurrent(); };
    session->constructed(&window);
    canvas = std::make_unique<bench_canvas<Session>>(session);
    canvas->resize(800, 600);
    canvas->show();
    if (!QTest::qWaitForWindowExposed(canvas.get())) std::printf("the canvas was not shown\n");
    canvas->makeCurrent();
    gl.initializeOpenGLFunctions();
    canvas->doneCurrent();
  }
  ~shown_session() {
    canvas.reset();
    // What the set-up queued for the GUI loop holds the session.
    loops.gui.poll();
  }
  shown_session(const shown_session&) = delete;
  shown_session& operator=(const shown_session&) = delete;

  // One frame, with the context current.
  void frame() {
    session->canvas_render();
    gl.glFinish();
  }
};

struct load_round {
  double floor = 0;  // the model's init + apply
  double apply = 0;  // the session's apply with its neuron list
  double first = 0;  // the first frame after it
  double steady = 0; // the frame after that
  int neurons = 0;
};

// The model's own init + apply of the bytes, into a fresh model.
double floor_turn(const std::string& bytes) {
  std::stringbuf in(bytes);
  tulk::edge_model m;
  const auto t0 = clk::now();
  {
    tulk::edge_model::loader ld(m);
    ld.init(in);
  }
  tulk::edge_model::updater up(m);
  up.apply();
  return ms_since(t0);
}

// A fresh session whose repository is open and whose canvas has drawn a
// frame while the snapshot was staged (as the editor's load goes); then
// the staged snapshot to the first frame that shows it.
void subject_turn(fix_testing::session_loops& loops, const std::string& bytes, load_round& r) {
  shown_session<load_session> s(loops);
  canvas_test_access::ready(*s.session, 100);
  s.canvas->makeCurrent();
  s.frame();
  {
    std::stringbuf in(bytes);
    tulk::edge_model::loader ld(s.session->model());
    ld.init(in);
  }
  const auto t0 = clk::now();
  canvas_test_access::apply_staged(*s.session);
  r.apply = ms_since(t0);
  const auto t1 = clk::now();
  s.frame();
  r.first = ms_since(t1);
  const auto t2 = clk::now();
  s.frame();
  r.steady = ms_since(t2);
  r.neurons = canvas_test_access::adapter_of(*s.session).neurons();
  s.canvas->doneCurrent();
}

void load_row(std::size_t nodes) {
  std::string bytes;
  {
    std::vector<tulk::node_attr> pts;
    const auto st = forest(nodes, pts, 10);
    std::stringbuf sb;
    st.save(sb);
    bytes = sb.str();
  }
  fix_testing::session_loops loops;
  constexpr int rounds = 6;  // the first one warms up
  std::vector<load_round> all(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto& r = all[static_cast<std::size_t>(i)];
    if (i % 2 == 0) {
      r.floor = floor_turn(bytes);
      subject_turn(loops, bytes, r);
    } else {
      subject_turn(loops, bytes, r);
      r.floor = floor_turn(bytes);
    }
  }
  const auto& w = all.front();
  std::printf("%zu nodes, first round (fresh memory): apply %.1f + first frame %.1f = %.1f ms; "
              "the model's init + apply %.1f ms; ratio %.2f\n",
              nodes, w.apply, w.first, w.apply + w.first, w.floor, (w.apply + w.first) / w.floor);
  std::vector<double> subject, floor, apply, first, steady;
  for (std::size_t i = 1; i < all.size(); ++i) {
    subject.push_back(all[i].apply + all[i].first);
    floor.push_back(all[i].floor);
    apply.push_back(all[i].apply);
    first.push_back(all[i].first);
    steady.push_back(all[i].steady);
  }
  const double sub = median_of(subject), flo = median_of(floor);
  std::printf("%zu nodes (%d neurons): staged snapshot to the first frame %.1f ms (apply and neuron list %.1f, "
              "first frame %.1f, the steady frame after it %.1f); the model's init + apply %.1f ms; ratio %.2f "
              "(goal 2.0)\n",
              nodes, w.neurons, sub, median_of(apply), median_of(first), median_of(steady), flo, sub / flo);
}

void run(std::size_t nodes, bool click) {
  fix_testing::session_loops loops;
  shown_session<session_type> shown(loops);
  auto& session = shown.session;
  auto& canvas = shown.canvas;
  std::vector<tulk::node_attr> pts;
  {
    const auto st = forest(nodes, pts);
    std::stringbuf sb;
    st.save(sb);
    std::stringbuf in(sb.str());
    {
      tulk::edge_model::loader ld(session->model());
      ld.init(in);
    }
    tulk::edge_model::updater up(session->model());
    up.apply();
  }
  canvas_test_access::ready(*session, 100);
  canvas->makeCurrent();
  auto& gl = shown.gl;
  const auto frame = [&] { shown.frame(); };
  // The first frame uploads every edge and builds the draw lists.
  frame();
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
}

}  // namespace

int main(int argc, char** argv) {
  fix_testing::use_gl33_core();
  QApplication app(argc, argv);
  // The load rows first, while the process's memory is still fresh.
  load_row(100000);
  load_row(1000000);
  run(100000, false);
  run(1000000, true);
  return 0;
}
