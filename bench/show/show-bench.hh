// What the viewer's benchmarks share: the chains they draw, an off-screen
// target, and a session that has loaded them and set its renderer up.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "show/context.hh"
#include "show/renderer.hh"
#include "show/session.hh"
#include "show/shot-image.hh"
#include "testutil/bench-timing.hh"

namespace show_bench {

using F = tulk::gl::GlobalFunctions;

// chains x per_chain nodes: each chain a straight line along z with a root
// at its start, the chains side by side on a 32-wide grid.
inline void write_chains(const std::string& path, long chains, long per_chain) {
  std::ofstream os(path);
  long id = 1;
  for (long c = 0; c < chains; ++c) {
    const long root = id;
    for (long k = 0; k < per_chain; ++k, ++id)
      os << id << ' ' << (c % 5) << ' ' << (c % 32) * 3.0 << ' ' << (c / 32) * 3.0 << ' ' << k * 0.1 << " 1 "
         << (k == 0 ? -1 : id - 1) << '\n';
    os << "#Tulk!" << root << "@root\n";
  }
}

struct Target : private F {
  tulk::gl::Framebuffer<F> fb;
  void bind() { glBindFramebuffer(GL_FRAMEBUFFER, fb.name()); }
  void finish() { glFinish(); }
  void read_color() { glReadBuffer(GL_COLOR_ATTACHMENT0); }
};

// A session in "result" mode that has loaded the file and prepared its
// draw buffers, its renderer at w x h and the whole data in view.
inline std::shared_ptr<tulk::show::Session> loaded_session(tulk::Context& ctx, const std::string& path, int w, int h) {
  tulk::show::SessionArgs args;
  args.swc_files = {path};
  auto s = std::make_shared<tulk::show::Session>(ctx, std::move(args));
  s->_mode = "result";
  s->load_data_swc();
  s->_data.DrawBuffers::clear();
  s->load_data_prepare_buffer();
  tulk::show::Renderer& renderer = s->_gl;
  renderer.init(1, w, h);
  renderer.resize(w, h);
  s->_center = s->_bbox_center;
  s->_radius = 0.5 * s->_extent * 1.7320508075688772;
  return s;
}

// Seconds gdk-pixbuf takes to write the picture as a PNG: the floor of a
// screenshot's writing (the picture's own content, which compresses
// slower than a blank one; our conversion to its pixbuf not counted).
// Negative when writing fails.
inline double png_save_seconds(tulk::show::Surface picture, const std::string& path) {
  const tulk::show::ShotImage image(std::move(picture));
  const tulk::show::ShotImage::Pixbuf rgb = image.pixbuf();
  if (!rgb) return -1;
  const auto t0 = tulk_test::bench_clock::now();
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(rgb.get(), path.c_str(), "png", &error, nullptr);
  const double t = tulk_test::seconds_since(t0);
  g_clear_error(&error);
  return saved ? t : -1;
}

}  // namespace show_bench
