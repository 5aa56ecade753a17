// A script's screenshot at 1280 x 960 under the GL in use (llvmpipe on
// the test machines) beside its floor measured in the same run: one frame
// of the same view plus gdk-pixbuf's writing of that picture as a PNG
// (beside it the older floor: a blank image's PNG with our conversion). The
// screenshot is the frame, its off-screen copy, the read-back and the
// PNG written as a script writes it. Goal: within 2x the floor.
//
//   bench_show_shot_bench [rounds]
#include "show/renderer.hh"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "show/context.hh"
#include "show/session.hh"
#include "show/shot-image.hh"
#include "show-bench.hh"
#include "testutil/bench-timing.hh"
#include "testutil/egl-context.hh"
#include "testutil/temp-dir.hh"

namespace {

using clock_type = tulk_test::bench_clock;
using tulk_test::seconds_since;
using tulk_test::print_load_average;
using show_bench::write_chains;
using show_bench::Target;
constexpr int W = 1280, H = 960;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (!tulk_test::make_surfaceless_gl_context()) {
    std::cerr << "no EGL context for desktop GL 3.3 core\n";
    return 1;
  }
  std::cout << "GL: " << reinterpret_cast<const char*>(glGetString(GL_RENDERER)) << '\n';
  print_load_average();
  tulk_test::TempDir dir("tulk-show-shot-bench");
  auto ctx = std::make_shared<tulk::Context>(nullptr);
  const std::string path = (dir / "tree.swc").string();
  write_chains(path, 100, 1000);
  auto s = show_bench::loaded_session(*ctx, path, W, H);
  Target target;
  target.fb.create(W, H);
  tulk::show::Renderer& renderer = s->_gl;
  s->_camera_dirty = true;
  s->update_camera();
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

  const std::string png = (dir / "shot.png").string();
  double frame = 1e300, write = 1e300, save = 1e300, shot = 1e300;
  // Interleaved, so a change of the machine's load hits all alike.
  for (int r = 0; r < rounds + 1; ++r) {
    target.bind();
    auto t0 = clock_type::now();
    renderer.render(v);
    target.finish();
    const double f = seconds_since(t0);

    tulk::show::Surface still = tulk::show::Surface::sized(W, H);
    t0 = clock_type::now();
    const std::string e1 = tulk::show::ShotImage(std::move(still)).write_png(png.c_str());
    const double w = seconds_since(t0);

    target.bind();
    t0 = clock_type::now();
    renderer.render(v);
    const std::string e2 = tulk::show::ShotImage(renderer.screenshot(v, 1, false)).write_png(png.c_str());
    const double g = seconds_since(t0);
    // The floor's writing: the same picture, written by gdk-pixbuf alone.
    target.bind();
    const double p = show_bench::png_save_seconds(renderer.screenshot(v, 1, false), png);
    if (!e1.empty() || !e2.empty() || p < 0) {
      std::cerr << "writing failed: " << e1 << e2 << '\n';
      return 1;
    }
    if (r == 0) continue;  // warm-up
    frame = std::min(frame, f);
    write = std::min(write, w);
    save = std::min(save, p);
    shot = std::min(shot, g);
  }
  renderer.deinit();
  target.fb.destroy();
  std::printf("100000 nodes, %dx%d\n", W, H);
  std::printf("  one frame:                        %8.2f ms\n", frame * 1e3);
  std::printf("  gdk-pixbuf PNG of the picture:    %8.2f ms\n", save * 1e3);
  std::printf("  (a blank image's PNG, our conversion included: %8.2f ms)\n", write * 1e3);
  std::printf("  screenshot (frame, copy, PNG):    %8.2f ms  ratio %5.2f (goal <= 2; %5.2f against the blank one)\n",
              shot * 1e3, shot / (frame + save), shot / (frame + write));
  print_load_average();
  s.reset();
  ctx->join_pool();
  return 0;
}
