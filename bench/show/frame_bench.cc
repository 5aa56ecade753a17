// A frame of the viewer's renderer under the GL in use (llvmpipe on the
// test machines) beside a floor drawn in the same context and run: the
// same vertices as line strips with pass-through shaders, one multi-draw.
// 10^6 nodes in 10^3 chains, then 10^5, at 1280 x 960 off-screen (EGL
// without a surface). Also the preparation of the draw buffers against
// loading the same SWC file. Goals: a frame within 2.5x the floor, the
// preparation within 1.5x the load.
//
//   bench_show_frame_bench [rounds]
#include "show/renderer.hh"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "show/context.hh"
#include "show/display-modes.hh"
#include "show/session.hh"
#include "show-bench.hh"
#include "testutil/bench-timing.hh"
#include "testutil/egl-context.hh"
#include "testutil/temp-dir.hh"

namespace {

using clock_type = tulk_test::bench_clock;
using tulk_test::seconds_since;
using tulk_test::best_of;
using tulk_test::print_load_average;
using show_bench::write_chains;
using show_bench::Target;
using F = tulk::gl::GlobalFunctions;
constexpr int W = 1280, H = 960;

// The floor's program: positions to clip space, one colour.
const char* const FLOOR_VS = R"(#version 330 core
layout(location = 0) in ivec3 pos;
uniform ivec3 pos_offset;
uniform mat4 mView;
uniform mat4 mProj;
void main() { gl_Position = mProj * mView * vec4(vec3(pos - pos_offset) / 1024.0, 1.0); }
)";
const char* const FLOOR_FS = R"(#version 330 core
out vec4 color;
void main() { color = vec4(1.0); }
)";

// Passed to the shader objects' create as their source of text. Comparing through std::string
// matches characters rather than addresses; a name other than "vs" gets the fragment source.
struct Texts {
  std::string load(const char* which) const { return which == std::string("vs") ? FLOOR_VS : FLOOR_FS; }
};

// Needs a current GL context throughout, and the calls in the order init, upload, draw, deinit. No
// destructor here releases the GL objects, so deinit has to run while the context still exists.
class Floor : private F {
 public:
  void init() {
    tulk::gl::Shader<F> vs, fs;
    vs.create(Texts{}, GL_VERTEX_SHADER, "vs", "");
    fs.create(Texts{}, GL_FRAGMENT_SHADER, "fs", "");
    // Both shaders must still exist here; once the program has been created from them they can go.
    _prog.create({vs.name(), fs.name()});
    vs.destroy();
    fs.destroy();
    _vao.create(&tulk::show::PointGL::pos, &tulk::show::PointGL::misc);
  }
  void upload(const tulk::show::DrawBuffers& b) {
    glBindVertexArray(_vao.name());
    glBindBuffer(GL_ARRAY_BUFFER, _vao.buffer());
    // The 16 is the byte size of one element of points and has to follow that type if its fields
    // change.
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(b.points.size() * 16), b.points.data(), GL_STATIC_DRAW);
    // An identity index list: entry i holds i, so a strip visits its vertices in stored order.
    std::vector<std::uint32_t> idx(b.points.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::uint32_t>(i);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _vao.element_buffer());
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(idx.size() * 4), idx.data(), GL_STATIC_DRAW);
    // With an element buffer bound, GL reads these pointers as byte offsets into it. The vfirst
    // values are passed on unscaled, so with 4-byte indices a value of 4000 starts a strip at
    // index 1000.
    _offsets.assign(b.vfirst.size(), nullptr);
    for (std::size_t i = 0; i < b.vfirst.size(); ++i)
      _offsets[i] = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(b.vfirst[i]));
    // Paired with _offsets by position. draw takes the number of strips from _counts, so vfirst
    // and vcount must be equally long.
    _counts = b.vcount;
  }
  void draw(const tulk::show::FrameView& v) {
    glViewport(0, 0, W, H);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // glUniform calls act on the program in use, so this comes before them.
    glUseProgram(_prog.name());
    glUniform3i(glGetUniformLocation(_prog.name(), "pos_offset"), v.pos_offset[0], v.pos_offset[1], v.pos_offset[2]);
    glUniformMatrix4fv(glGetUniformLocation(_prog.name(), "mView"), 1, GL_FALSE, v.view.data());
    glUniformMatrix4fv(glGetUniformLocation(_prog.name(), "mProj"), 1, GL_FALSE, v.proj.data());
    glBindVertexArray(_vao.name());
    glMultiDrawElements(GL_LINE_STRIP, _counts.data(), GL_UNSIGNED_INT, _offsets.data(),
                        static_cast<GLsizei>(_counts.size()));
  }
  // Blocks until the GL has completed the drawing; without it the clock would stop after the
  // commands were merely submitted.
  void finish() { glFinish(); }
  void deinit() {
    _prog.destroy();
    _vao.destroy();
  }

 private:
  tulk::gl::Program<F> _prog;
  tulk::gl::VertexArrayElem<F> _vao;
  std::vector<const void*> _offsets;
  std::vector<std::int32_t> _counts;
};

// Expects rounds of at least 1: the minima start at 1e300 and only a timed round replaces them.
void run(tulk::Context& ctx, const tulk_test::TempDir& dir, long chains, long per_chain, int rounds) {
  const long nodes = chains * per_chain;
  // The node count in the name keeps the runs' files apart: 1000 x 1000 gives chains-1000000.swc,
  // 100 x 1000 gives chains-100000.swc.
  const std::string path = (dir / ("chains-" + std::to_string(nodes) + ".swc")).string();
  write_chains(path, chains, per_chain);
  tulk::show::SessionArgs args;
  args.swc_files = {path};
  auto s = std::make_shared<tulk::show::Session>(ctx, std::move(args));
  s->_mode = "result";
  double load = 1e300, prep = 1e300;
  for (int r = 0; r < rounds; ++r) {
    // Emptied before the clock starts, so a later round neither adds to the earlier nodes nor
    // times their removal.
    s->_data.nodes.clear();
    auto t0 = clock_type::now();
    s->load_data_swc();
    load = std::min(load, seconds_since(t0));
    // The qualified call clears just the DrawBuffers base of _data.
    s->_data.DrawBuffers::clear();
    t0 = clock_type::now();
    s->load_data_prepare_buffer();
    prep = std::min(prep, seconds_since(t0));
  }

  Target target;
  target.fb.create(W, H);
  tulk::show::Renderer renderer;
  renderer.init(1, W, H);
  renderer.resize(W, H);
  s->_gl.width = W;
  s->_gl.height = H;
  s->_center = s->_bbox_center;
  s->_dir = {0, 1, 0};
  s->_up = {1, 0, 0};
  // The factor is the square root of 3, making this half the diagonal of a cube with edge _extent:
  // an extent of 100 gives about 86.6.
  s->_radius = 0.5 * s->_extent * 1.7320508075688772;
  s->_camera_dirty = true;
  // Has to follow the camera fields above and precede the reading of _mView and _mProj into the
  // view below.
  s->update_camera();
  // Moves only the base-class part out of _data. The views point at _drawn, so the session must
  // outlive the last render.
  s->_drawn = std::move(static_cast<tulk::show::DrawBuffers&>(s->_data));
  tulk::show::FrameView v;
  v.view = s->_mView;
  v.proj = s->_mProj;
  v.pos_offset = s->_pos_offset;
  v.thickness = s->_thickness;
  v.radius = s->_radius;
  v.draw_graph = true;
  v.drawn = &s->_drawn;
  renderer.upload(s->_drawn);
  Floor floor;
  floor.init();
  floor.upload(s->_drawn);

  double frame = 1e300, base = 1e300, empty = 1e300;
  // The same view without the graph, timed separately to show what a frame costs before any nodes
  // are drawn.
  tulk::show::FrameView hidden = v;
  hidden.draw_graph = false;
  // Interleaved, so a change of the machine's load hits both alike.
  for (int r = 0; r < rounds + 1; ++r) {
    // Binding stays outside the timed span here and before both renders below.
    target.bind();
    auto t0 = clock_type::now();
    floor.draw(v);
    floor.finish();
    const double f = seconds_since(t0);
    target.bind();
    t0 = clock_type::now();
    renderer.render(v);
    target.finish();
    const double g = seconds_since(t0);
    target.bind();
    t0 = clock_type::now();
    renderer.render(hidden);
    target.finish();
    const double e = seconds_since(t0);
    if (r == 0) continue;  // the first of each warms up
    base = std::min(base, f);
    frame = std::min(frame, g);
    empty = std::min(empty, e);
  }
  // GL objects are released before returning, as the next run creates its own in the same context.
  floor.deinit();
  renderer.deinit();
  target.fb.destroy();
  std::printf("%ld nodes in %ld chains, %dx%d\n", nodes, chains, W, H);
  std::printf("  floor (line strips, pass-through): %8.2f ms\n", base * 1e3);
  // A floor of 10 ms and a frame of 25 ms print 2.50, just meeting the goal.
  std::printf("  viewer frame:                      %8.2f ms  ratio %5.2f (goal <= 2.5)\n", frame * 1e3, frame / base);
  std::printf("  of it layers and composition alone: %8.2f ms\n", empty * 1e3);
  std::printf("  SWC load (read, table, loops):     %8.2f ms\n", load * 1e3);
  std::printf("  draw buffers:                      %8.2f ms  ratio %5.2f (goal <= 1.5)\n", prep * 1e3, prep / load);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  // Must succeed before the first GL call, which is the glGetString below.
  if (!tulk_test::make_surfaceless_gl_context()) {
    std::cerr << "no EGL context for desktop GL 3.3 core\n";
    return 1;
  }
  std::cout << "GL: " << reinterpret_cast<const char*>(glGetString(GL_RENDERER)) << '\n';
  tulk_test::TempDir dir("tulk-show-frame-bench");
  auto ctx = std::make_shared<tulk::Context>(nullptr);
  print_load_average();
  // Both runs use chains of 1000 nodes, so only the number of chains differs, by a factor of ten.
  run(*ctx, dir, 1000, 1000, rounds);
  run(*ctx, dir, 100, 1000, rounds);
  print_load_average();
  ctx->join_pool();
  return 0;
}
