// Frames of the proofreader's canvas at 800 x 600 (scale factor 0 and 1)
// for 10^3, 10^4 and 10^5 shown nodes, with and without a 128 x 128 x 64
// uint16 block, each beside a frame of the same run that only clears and
// composites (the floor); and the edge pass of 10^5 nodes beside one draw
// of the same points from a single buffer (goal: within 3x). glFinish ends
// every timed step; medians of the rounds are printed.
//
//   own-display bench_proofgl_canvas_frame_bench [rounds]
#include <QApplication>
#include <QOpenGLShaderProgram>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include "corelib/cube.hh"
#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"
#include "guilib/application.hh"
#include "proofread/canvas-priv.hh"
#include "proofread/canvas.hh"

namespace {

using namespace tulk::proofread;
using clock_type = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// n nodes in edges of 100, random walks around the origin within the view.
tulk::model_state forest(std::size_t n) {
  tulk::model_state st;
  st.commit_num = 1;
  std::uint32_t id = 1;
  std::uint64_t seed = 12345;
  // A 64-bit linear congruential generator that relies on unsigned wraparound. The top 53 bits
  // divided by 2^53 give a double in [0, 1), and the fixed seed yields the same forest on each
  // run.
  auto rnd = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  // Each pass adds a full edge of 100 nodes, so an n that is not a multiple of 100 is rounded up.
  for (std::size_t done = 0; done < n; done += 100) {
    tulk::model_state::edge e;
    // Walks start with x and y in [18, 82) and z in [16, 48), centred on (50, 50, 32), which main
    // makes the canvas's current position. A step moves x and y by at most 0.5 and z by at most
    // 0.25.
    double x = 64 * rnd() - 32 + 50, y = 64 * rnd() - 32 + 50, z = 32 * rnd() - 16 + 32;
    for (int i = 0; i < 100; ++i) {
      e.nodes.push_back(id++);
      tulk::node_attr a(x, y, z);
      // Nodes 0, 3, 6 up to 99 of an edge are marked examined, 34 of its 100, so both states occur
      // along each edge.
      a.misc = 3 | (i % 3 == 0 ? tulk::misc_examined : 0);
      e.points.push_back(a);
      x += rnd() - 0.5, y += rnd() - 0.5, z += 0.5 * (rnd() - 0.5);
    }
    st.edges.push_back(std::move(e));
  }
  return st;
}

bool load(tulk::edge_model& m, const tulk::model_state& st) {
  std::stringbuf sb;
  if (!st.save(sb)) return false;
  {
    tulk::edge_model::loader ld(m);
    if (!ld.init(sb)) return false;
    // The box reaches far beyond the walks, so it should cut nothing away. main later collects the
    // points of its single draw through _filtered_edges.
    ld.filter(tulk::edge_model::bbox{-1e6, -1e6, -1e6, 1e6, 1e6, 1e6});
  }
  tulk::edge_model::updater up(m);
  return up.apply();
}

tulk::cube block() {
  tulk::cube c(tulk::cube_type::u16, {128, 128, 64});
  auto* v = reinterpret_cast<std::uint16_t*>(c.data());
  // zstride counts bytes, so the size of 64 slices is halved to get the number of uint16 values.
  const std::size_t count = c.zstride() * 64 / 2;
  // A multiplicative hash spreads the values: bits 16 to 31 of the product are kept, so i = 1
  // gives 0x9E3779B1 >> 16 = 0x9E37, or 40503.
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint16_t>(i * 2654435761u >> 16);
  return c;
}

// Takes the GL context for the steps and releases it afterwards, so a caller that needs GL next
// must make it current again. rounds must be at least 1, or median would index an empty vector;
// main clamps it.
double timed(Canvas& c, int rounds, const std::function<void()>& step) {
  auto& f = c.priv()._funcs;
  c.makeCurrent();
  step();  // warm: buffers and textures made
  // Waits out the GPU work of the warm-up, which would otherwise be charged to the first round.
  f.glFinish();
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = clock_type::now();
    step();
    // GL calls can return before the GPU has carried them out, so the clock is read only after
    // this wait.
    f.glFinish();
    ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  c.doneCurrent();
  return median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  tulk::Application::use app;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::printf("canvas frames, 800 x 600, median of %d rounds (ms)\n", rounds);
  std::printf("%8s %5s %5s %10s %10s %7s\n", "nodes", "scale", "cube", "frame", "floor", "ratio");
  double edge_pass = 0, one_draw = 0;
  for (const std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
    tulk::edge_model model;
    if (!load(model, forest(n))) {
      std::fprintf(stderr, "model not loaded\n");
      return 2;
    }
    for (const int scale : {0, 1}) {
      for (const bool with_cube : {false, true}) {
        Canvas canvas;
        canvas.resize(800, 600);
        canvas.show();
        QApplication::processEvents();
        while (!canvas.priv()._gl_ready) QApplication::processEvents();
        tulk::cube_info info;
        info.sizes = {128, 128, 64};
        info.cube_sizes = {128, 128, 64};
        canvas.set_closeup_info(info);
        canvas.set_closeup_xfunc({0, 65535});
        if (with_cube) canvas.set_closeup_cube(block(), "bench", {0, 0, 0});
        const tulk::node_attr c(50, 50, 32);
        canvas.set_current({0, c.ipos[0], c.ipos[1], c.ipos[2], 1});
        canvas.set_closeup_zoom(64);
        canvas.set_scale_factor(scale);
        canvas.set_model(&model);
        canvas.apply_changes_stage1();
        // Resizes and uploads happen in the first frame.
        canvas.grabFramebuffer();
        Canvas::PRIV& p = canvas.priv();
        // Asked for after the first frame, since the widget draws into a framebuffer object of its
        // own that a resize can replace.
        const GLuint fbo = canvas.defaultFramebufferObject();
        const double frame = timed(canvas, rounds, [&] { p.paintFrame(fbo); });
        const double floor = timed(canvas, rounds, [&] {
          p._funcs.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
          p._funcs.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
          p.paintFinish(fbo);
        });
        std::printf("%8zu %5d %5s %10.3f %10.3f %7.2f\n", n, scale, with_cube ? "yes" : "no", frame, floor,
                    frame / floor);
        if (n == 100000 && scale == 0 && !with_cube) {
          edge_pass = timed(canvas, rounds, [&] { p.paintEdge(); });
          // The same points from one buffer in one draw, same program and uniforms.
          std::vector<tulk::node_attr> all;
          {
            // The read lock covers just this copy and is released before the timed draws.
            auto rd = model.lock_read();
            for (const auto id : rd._filtered_edges) {
              const auto& e = rd._edges.at(id);
              all.insert(all.end(), e.points.begin(), e.points.end());
            }
          }
          // timed has released the context, and the buffer calls below need it. b refers into
          // p._pbis, so that entry must stay in place until the draws are done.
          canvas.makeCurrent();
          const int pbi = p.createPbi();
          const PathBuffer& b = p._pbis[static_cast<std::size_t>(pbi)];
          p._funcs.glBindBuffer(GL_ARRAY_BUFFER, b.vbo);
          p._funcs.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(all.size() * sizeof(tulk::node_attr)),
                                all.data(), GL_STATIC_DRAW);
          canvas.doneCurrent();
          one_draw = timed(canvas, rounds, [&] {
            auto& f = p._funcs;
            f.glBindFramebuffer(GL_FRAMEBUFFER, p.fbo_edges.name());
            f.glViewport(0, 0, p._fb_width, p._fb_height);
            const GLuint zero[4] = {0, 0, 0, 0};
            const GLfloat clear[4] = {0, 0, 0, 0};
            // Colour buffers 0 and 1 are cleared as unsigned integers and 2 as floats. Each needs
            // the glClearBuffer call of its own type, because glClear on integer colour buffers
            // has undefined results.
            f.glClearBufferuiv(GL_COLOR, 0, zero);
            f.glClearBufferuiv(GL_COLOR, 1, zero);
            f.glClearBufferfv(GL_COLOR, 2, clear);
            f.glClear(GL_DEPTH_BUFFER_BIT);
            f.glDisable(GL_BLEND);
            QOpenGLShaderProgram& edge = *p._shared->programs[PROG_EDGE];
            edge.bind();
            edge.setUniformValue("mView", p._matrices.view);
            edge.setUniformValue("mProj", p._matrices.proj);
            edge.setUniformValue("umpp", static_cast<float>(2 * p.umpp()));
            // The glUniform calls act on the program in use, so they must follow edge.bind().
            // p0int is the point that was given to set_current.
            f.glUniform3i(edge.uniformLocation("p0int"), c.ipos[0], c.ipos[1], c.ipos[2]);
            f.glUniform1ui(edge.uniformLocation("idx"), 1);
            f.glBindVertexArray(b.vao);
            // The strip also joins the last point of one edge to the first of the next: 10^5
            // points make 99999 segments, where 1000 separate edges of 100 points would make
            // 99000.
            f.glDrawArrays(GL_LINE_STRIP, 0, static_cast<GLsizei>(all.size()));
            f.glEnable(GL_BLEND);
          });
        }
      }
    }
  }
  std::printf("edge pass of 10^5 nodes: %.3f ms, one draw of the same points: %.3f ms, ratio %.2f (goal <= 3)\n",
              edge_pass, one_draw, edge_pass / one_draw);
  return 0;
}
