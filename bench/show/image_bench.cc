// The viewer's volume image under the GL in use (llvmpipe on the test
// machines), each beside its floor measured in the same context and run:
// a 1280 x 960 frame of 10^5 nodes with a 256^3 16-bit block shown behind
// them against the same frame without it (goal: within 4x; a frame of the
// same view reuses the projection, one of a new view draws it), and a
// screenshot of that view against one frame plus gdk-pixbuf's writing of
// that picture as a PNG (goal: within 2x; beside it the older floor, a
// blank image's PNG with our conversion). Beside the new view: the same with
// every sample of each ray taken (what stepping over blocks saves), the
// upload of the block on the GUI thread with its block maxima made on the
// pool (and each part alone), and new views of a microscope-like block (dim
// noise, bright tubes) at the full contrast range and with the noise
// below black.
//
// With a folder it first writes there, as PNG, the image alone (graph
// hidden) for both blocks at several views, zooms and contrast limits,
// with and without stepping over blocks, and screenshots with and without
// the graph and the image, so pictures can be compared
// across changes of the volume pass (ImageMagick: compare -metric AE).
//
//   bench_show_image_bench [rounds [folder]]
#include "show/renderer.hh"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "corelib/vec3-math.hh"
#include "show/context.hh"
#include "show/session.hh"
#include "show/shot-image.hh"
#include "show/volume-blocks.hh"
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
constexpr std::uint32_t N = 256;

// Soft blobs, so every ray samples varying values.
tulk::cube make_block() {
  tulk::cube c(tulk::cube_type::u16, {N, N, N});
  for (std::uint32_t z = 0; z < N; ++z)
    for (std::uint32_t y = 0; y < N; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(c.data() + z * c.zstride() + y * c.ystride());
      for (std::uint32_t x = 0; x < N; ++x)
        row[x] = static_cast<std::uint16_t>(32767.5 * (1 + std::sin(x * 0.1) * std::cos(y * 0.07) * std::sin(z * 0.05)));
    }
  return c;
}

// A microscope-like block: dim noise, and bright tubes along x, y and z
// every 32 voxels in the other two.
tulk::cube make_sparse_block() {
  tulk::cube c(tulk::cube_type::u16, {N, N, N});
  std::uint32_t seed = 1;
  for (std::uint32_t z = 0; z < N; ++z)
    for (std::uint32_t y = 0; y < N; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(c.data() + z * c.zstride() + y * c.ystride());
      for (std::uint32_t x = 0; x < N; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const auto near = [](std::uint32_t a, std::uint32_t b) { return (a % 32) < 3 && (b % 32) < 3; };
        const bool tube = near(y + 7, z + 11) || near(x + 5, z + 19) || near(x + 13, y + 3);
        row[x] = static_cast<std::uint16_t>(tube ? 50000 + (seed >> 20) : (seed >> 20) * 2);
      }
    }
  return c;
}

// A camera looking along `dir` at the radius times `zoom`; the view's
// other fields as `base`.
tulk::show::FrameView view_along(tulk::show::Session& s, const tulk::show::FrameView& base, tulk::vec3<double> dir,
                                 double zoom, double radius) {
  s._dir = dir / std::sqrt(dot(dir, dir));
  tulk::vec3<double> up = tulk::vec3<double>{1, 0, 0} - s._dir.x * s._dir;
  if (dot(up, up) < 1e-6) up = {0, 0, 1};
  s._up = up / std::sqrt(dot(up, up));
  s._radius = radius * zoom;
  s._camera_dirty = true;
  s.update_camera();
  tulk::show::FrameView v = base;
  v.view = s._mView;
  v.proj = s._mProj;
  v.tex = s._mrTexViewProj;
  v.radius = s._radius;
  v.zstep = static_cast<float>(std::max(0.0020833333333333333, s._step_base * 9 / s._radius * 0.125));
  return v;
}

// Writes the pictures of the uploaded block named `name` into `folder`.
bool write_pictures(tulk::show::Session& s, Target& target, const tulk::show::FrameView& base,
                    const std::string& folder, const char* name) {
  tulk::show::Renderer& renderer = s._gl;
  const double radius = s._radius;
  const tulk::vec3<double> dirs[] = {{0, 1, 0}, {1, 2, 3}, {-2, 0.5, 1}};
  const std::array<float, 2> contrasts[] = {{0, 1}, {0.2f, 1}, {0.1f, 0.5f}, {0.6f, 0.2f}};
  bool ok = true;
  for (std::size_t d = 0; d < std::size(dirs); ++d)
    for (const double zoom : {1.0, 0.4})
      for (std::size_t c = 0; c < std::size(contrasts); ++c)
        for (const bool skip : {true, false}) {
          tulk::show::FrameView v = view_along(s, base, dirs[d], zoom, radius);
          v.draw_graph = false;
          v.xfunc = contrasts[c];
          renderer.skip_blocks = skip;
          target.bind();
          renderer.render(v);
          tulk::show::Surface f = tulk::show::Surface::sized(W, H);
          target.bind();
          target.read_color();
          f.read_pixels();
          const std::string file = folder + "/" + name + "-v" + std::to_string(d) + (zoom < 1 ? "-zoom" : "") + "-c" +
                                   std::to_string(c) + (skip ? "-skip" : "-every") + ".png";
          if (const std::string e = tulk::show::ShotImage(std::move(f)).write_png(file.c_str()); !e.empty()) {
            std::cerr << file << ": " << e << '\n';
            ok = false;
          }
        }
  renderer.skip_blocks = true;
  s._radius = radius;
  // Screenshots as a script takes them, with and without the graph, at
  // the logical size and raw at twice it.
  for (const bool graph : {false, true})
    for (const int scale : {1, 2}) {
      tulk::show::FrameView v = view_along(s, base, dirs[1], 1, radius);
      v.draw_graph = graph;
      v.xfunc = contrasts[0];
      target.bind();
      renderer.render(v);
      const std::string file = folder + "/" + name + "-shot" + (graph ? "-graph" : "") + "-x" + std::to_string(scale) + ".png";
      const std::string e = tulk::show::ShotImage(renderer.screenshot(v, scale, scale > 1)).write_png(file.c_str());
      if (!e.empty()) {
        std::cerr << file << ": " << e << '\n';
        ok = false;
      }
    }
  // The graph alone.
  tulk::show::FrameView v = view_along(s, base, dirs[1], 1, radius);
  v.volume = false;
  target.bind();
  renderer.render(v);
  const std::string file = folder + "/" + name + "-shot-graph-only.png";
  if (const std::string e = tulk::show::ShotImage(renderer.screenshot(v, 1, false)).write_png(file.c_str()); !e.empty()) {
    std::cerr << file << ": " << e << '\n';
    ok = false;
  }
  s._radius = radius;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string pictures = argc > 2 ? argv[2] : "";
  if (!tulk_test::make_surfaceless_gl_context()) {
    std::cerr << "no EGL context for desktop GL 3.3 core\n";
    return 1;
  }
  std::cout << "GL: " << reinterpret_cast<const char*>(glGetString(GL_RENDERER)) << '\n';
  print_load_average();
  tulk_test::TempDir dir("tulk-show-image-bench");
  auto ctx = std::make_shared<tulk::Context>(nullptr);
  const std::string path = (dir / "tree.swc").string();
  write_chains(path, 100, 1000);
  auto s = show_bench::loaded_session(*ctx, path, W, H);
  Target target;
  target.fb.create(W, H);
  tulk::show::Renderer& renderer = s->_gl;

  // One whole-image channel covering the data's bounds.
  tulk::cube_info info;
  info.sizes = {N, N, N};
  const double voxel = s->_extent / N;
  info.xform.direction = {voxel, 0, 0, 0, voxel, 0, 0, 0, voxel};
  for (std::size_t k = 0; k < 3; ++k) info.xform.origin[k] = s->_bbox_center[k] - 0.5 * s->_extent;
  info.xform.update_direction_inv();
  info.xform.update_resolution();
  s->_cube_infos = {info};
  s->_cube_whole = make_block();
  s->_cube_whole_chan = 1;
  s->_cur_chan = 1;
  s->_camera_dirty = true;
  s->update_camera();
  // An arriving image gets its block maxima on the worker pool; the GUI
  // thread uploads the texture with them. Beside it, the upload that makes
  // them itself (a cube that came without).
  auto m0 = clock_type::now();
  const tulk::cube maxima = tulk::show::block_maxima(s->_cube_whole, tulk::show::Renderer::BLOCK_EDGE);
  const double pool_maxima = seconds_since(m0);
  // The first upload also gives the texture its storage: not timed.
  const bool uploaded = renderer.upload_cube(s->_cube_whole, maxima);
  target.finish();
  auto u0 = clock_type::now();
  renderer.upload_cube(s->_cube_whole, maxima);
  target.finish();
  const double upload = seconds_since(u0);
  u0 = clock_type::now();
  renderer.upload_cube(s->_cube_whole);
  target.finish();
  const double upload_making = seconds_since(u0);
  if (!uploaded) {
    std::cerr << "16-bit block refused\n";
    return 1;
  }
  renderer.image_ready = true;
  s->_drawn = std::move(static_cast<tulk::show::DrawBuffers&>(s->_data));

  tulk::show::FrameView plain;
  plain.view = s->_mView;
  plain.proj = s->_mProj;
  plain.pos_offset = s->_pos_offset;
  plain.thickness = s->_thickness;
  plain.radius = s->_radius;
  plain.draw_graph = true;
  plain.drawn = &s->_drawn;
  renderer.upload(s->_drawn);
  tulk::show::FrameView image = plain;
  image.volume = true;
  image.xfunc = {0, 1};
  image.tex = s->_mrTexViewProj;
  image.zstep = static_cast<float>(std::max(0.0020833333333333333, s->_step_base * 9 / s->_radius * 0.125));

  const std::string png = (dir / "shot.png").string();
  double without = 1e300, with = 1e300, redraw = 1e300, write = 1e300, save = 1e300, shot = 1e300, every = 1e300;
  if (!pictures.empty()) {
    const tulk::show::FrameView first = image;
    if (!write_pictures(*s, target, image, pictures, "dense")) return 1;
    renderer.upload_cube(make_sparse_block());
    if (!write_pictures(*s, target, image, pictures, "sparse")) return 1;
    renderer.upload_cube(s->_cube_whole);
    image = first;
  }
  tulk::show::FrameView moved = image;
  moved.xfunc = {0, 0.999f};
  // Interleaved, so a change of the machine's load hits all alike.
  for (int r = 0; r < rounds + 1; ++r) {
    target.bind();
    auto t0 = clock_type::now();
    renderer.render(plain);
    target.finish();
    const double a = seconds_since(t0);
    // A frame that changes what the image shows (camera, contrast) draws
    // it again; the next of the same view reuses it.
    target.bind();
    t0 = clock_type::now();
    renderer.render(r % 2 ? moved : image);
    target.finish();
    const double c = seconds_since(t0);
    target.bind();
    t0 = clock_type::now();
    renderer.render(r % 2 ? moved : image);
    target.finish();
    const double b = seconds_since(t0);
    // The same new view with every sample of each ray taken: what the
    // blocks that rays step over save.
    renderer.skip_blocks = false;
    target.bind();
    t0 = clock_type::now();
    renderer.render(r % 2 ? image : moved);
    target.finish();
    const double d = seconds_since(t0);
    renderer.skip_blocks = true;
    target.bind();
    renderer.render(r % 2 ? moved : image);
    target.finish();
    tulk::show::Surface still = tulk::show::Surface::sized(W, H);
    t0 = clock_type::now();
    const std::string e1 = tulk::show::ShotImage(std::move(still)).write_png(png.c_str());
    const double w = seconds_since(t0);
    target.bind();
    t0 = clock_type::now();
    renderer.render(image);
    const std::string e2 = tulk::show::ShotImage(renderer.screenshot(image, 1, false)).write_png(png.c_str());
    const double g = seconds_since(t0);
    // The floor's writing: the same picture, written by gdk-pixbuf alone.
    target.bind();
    const double p = show_bench::png_save_seconds(renderer.screenshot(image, 1, false), png);
    if (!e1.empty() || !e2.empty() || p < 0) {
      std::cerr << "writing failed: " << e1 << e2 << '\n';
      return 1;
    }
    if (r == 0) continue;  // warm-up
    without = std::min(without, a);
    with = std::min(with, b);
    redraw = std::min(redraw, c);
    every = std::min(every, d);
    write = std::min(write, w);
    save = std::min(save, p);
    shot = std::min(shot, g);
  }
  // The same new views of the microscope-like block, with and without
  // stepping over blocks.
  renderer.upload_cube(make_sparse_block());
  // Full range, then the noise below black as a user sets it to see the
  // tubes.
  std::array<std::array<double, 2>, 2> sparse{{{1e300, 1e300}, {1e300, 1e300}}};
  for (std::size_t c = 0; c < 2; ++c) {
    tulk::show::FrameView a = image, b = moved;
    if (c == 1) a.xfunc = b.xfunc = {0.2f, 1};
    b.xfunc[1] = 0.999f;
    for (int r = 0; r < rounds + 1; ++r) {
      for (std::size_t k = 0; k < 2; ++k) {
        renderer.skip_blocks = k == 0;
        target.bind();
        auto t0 = clock_type::now();
        renderer.render(r % 2 ? b : a);
        target.finish();
        const double t = seconds_since(t0);
        target.bind();
        renderer.render(r % 2 ? a : b);
        target.finish();
        if (r > 0) sparse[c][k] = std::min(sparse[c][k], t);
      }
    }
  }
  renderer.skip_blocks = true;
  renderer.deinit();
  target.fb.destroy();
  std::printf("100000 nodes, %ux%ux%u 16-bit block, %dx%d\n", N, N, N, W, H);
  std::printf("  frame without the block:          %8.2f ms\n", without * 1e3);
  std::printf("  frame with the block, same view:  %8.2f ms  ratio %5.2f (goal <= 4)\n", with * 1e3, with / without);
  std::printf("  frame with the block, new view:   %8.2f ms  ratio %5.2f\n", redraw * 1e3, redraw / without);
  std::printf("  the same, every sample of a ray:   %8.2f ms  ratio %5.2f\n", every * 1e3, every / without);
  std::printf("  upload of the block, GUI thread (texture, maxima from the pool): %8.2f ms\n", upload * 1e3);
  std::printf("  its block maxima, worker pool:    %8.2f ms\n", pool_maxima * 1e3);
  std::printf("  upload making the maxima itself:  %8.2f ms\n", upload_making * 1e3);
  std::printf("  gdk-pixbuf PNG of the picture:    %8.2f ms\n", save * 1e3);
  std::printf("  (a blank image's PNG, our conversion included: %8.2f ms)\n", write * 1e3);
  std::printf("  screenshot with the block:        %8.2f ms  ratio %5.2f (goal <= 2; %5.2f against the blank one)\n",
              shot * 1e3, shot / (with + save), shot / (with + write));
  std::printf("microscope-like block (dim noise, bright tubes), new view:\n");
  for (std::size_t c = 0; c < 2; ++c) {
    std::printf("  %s\n", c == 0 ? "full contrast range:" : "noise below black (lower limit 0.2):");
    std::printf("    stepping over blocks:           %8.2f ms  ratio %5.2f\n", sparse[c][0] * 1e3, sparse[c][0] / without);
    std::printf("    every sample of a ray:          %8.2f ms  ratio %5.2f\n", sparse[c][1] * 1e3, sparse[c][1] / without);
  }
  print_load_average();
  s.reset();
  ctx->join_pool();
  return 0;
}
