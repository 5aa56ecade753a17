// A 256^3 u16 block becoming the view's 3-D texture, as the canvas does it
// when a cube arrives (updateCubeTexture: the block's padded rows written
// into the texture of the view's previous block, or a new texture in place
// of one of another layout), beside one plain glTexImage3D of the same
// bytes into a fresh texture, measured in the same run; glFinish closes
// each round so the upload itself is timed. Goal: a ratio of at most 1.2.
// Both of the canvas's cases are measured: the next block of the same
// size (the common one while tracing) and the first block (or one of
// another size), which makes a texture.
//
//   own-display bench_fixgl_cube_texture_bench [size] [rounds]
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fix/opengl-functions.hh"
#include "fix/viewer-shared.hh"

namespace {

using clock_type = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const std::uint32_t n = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  QSurfaceFormat fmt;
  fmt.setVersion(3, 3);
  fmt.setProfile(QSurfaceFormat::CoreProfile);
  QOpenGLContext context;
  context.setFormat(fmt);
  QOffscreenSurface surface;
  surface.setFormat(fmt);
  surface.create();
  if (!context.create() || !context.makeCurrent(&surface)) {
    std::fprintf(stderr, "no OpenGL 3.3 core context\n");
    return 2;
  }
  tulk::fix::OpenGLFunctions gl;
  if (!gl.initializeOpenGLFunctions()) return 2;

  tulk::cube block(tulk::cube_type::u16, {n, n, n});
  auto* v = reinterpret_cast<std::uint16_t*>(block.data());
  const std::size_t count = block.zstride() * n / 2;
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint16_t>(i * 2654435761u >> 16);

  tulk::fix::ViewerShared<tulk::fix::OpenGLFunctions> shared;
  shared.initialize();
  int slot = 0;
  std::vector<double> canvas, floor, first;
  const tulk::cube small(tulk::cube_type::u16, {8, 8, 8});
  for (int r = 0; r < rounds + 1; ++r) {
    // The canvas's step.
    // A new texture: the view held one of another layout.
    shared.release_texture(slot);
    slot = shared.getTexture(small);
    gl.glFinish();
    auto t0 = clock_type::now();
    slot = shared.replaceTexture(slot, block);
    gl.glFinish();
    const double fresh = std::chrono::duration<double>(clock_type::now() - t0).count();
    // The next block of the same layout.
    t0 = clock_type::now();
    slot = shared.replaceTexture(slot, block);
    gl.glFinish();
    const double a = std::chrono::duration<double>(clock_type::now() - t0).count();
    // The floor: one upload of the same bytes into a fresh texture.
    t0 = clock_type::now();
    GLuint tex = 0;
    gl.glGenTextures(1, &tex);
    gl.glBindTexture(GL_TEXTURE_3D, tex);
    gl.glTexImage3D(GL_TEXTURE_3D, 0, GL_R16, static_cast<GLsizei>(n), static_cast<GLsizei>(n),
                    static_cast<GLsizei>(n), 0, GL_RED, GL_UNSIGNED_SHORT, block.data());
    gl.glFinish();
    const double b = std::chrono::duration<double>(clock_type::now() - t0).count();
    gl.glDeleteTextures(1, &tex);
    if (r == 0) continue;  // the first round warms the driver up
    canvas.push_back(a);
    first.push_back(fresh);
    floor.push_back(b);
  }
  shared.release_texture(slot);
  shared.deinitialize();
  const double c = median(canvas), f = median(floor);
  std::printf("cube texture %ux%ux%u u16, %d rounds (median)\n", n, n, n, rounds);
  const double n0 = median(first);
  std::printf("  updateCubeTexture, the next block: %.1f ms\n", c * 1e3);
  std::printf("  updateCubeTexture, a new texture: %.1f ms\n", n0 * 1e3);
  std::printf("  glTexImage3D alone (floor): %.1f ms\n", f * 1e3);
  std::printf("  ratio: %.2f next block, %.2f new texture (goal <= 1.2)\n", c / f, n0 / f);
  std::fflush(stdout);
  if (gl.glGetError() != 0) return 1;
  return 0;
}
