/*
 * Carries a frame from GL into a buffer laid out in Cairo's rows; sized() comes first, as
 * read_pixels() and word() rely on its stride and buffer.
 */
#include "show/surface.hh"

#include "show/gl-functions.hh"

#include <cairo.h>

#include <cstring>
#include <stdexcept>

#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk::show {
namespace {

struct Reader : gl::GlobalFunctions {};

}  // namespace

Surface Surface::sized(std::int32_t width, std::int32_t height) {
  Surface s;
  s.width = width;
  s.height = height;
  s.stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB30, width);
  // Cairo gives -1 for a width it cannot take, and -1 % 4 is -1, so that fails here too.
  TULK_INVARIANT(s.stride % 4 == 0);
  const auto bytes = static_cast<std::size_t>(s.stride) * static_cast<std::size_t>(height);
  s.data = std::make_unique<unsigned char[]>(bytes);
  std::memset(s.data.get(), 0, bytes);
  return s;
}

void Surface::read_pixels() {
  Reader gl;
  // With 8, a row of 5 pixels (20 bytes) would be padded to 24 and overrun the buffer.
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glReadPixels(0, 0, stride / 4, height, GL_BGRA, GL_UNSIGNED_INT_2_10_10_10_REV, data.get());
  if (const GLenum err = gl.glGetError(); err != GL_NO_ERROR) {
    print("cur err: ", err);
    throw std::runtime_error("failed to read pixels");
  }
}

std::uint32_t Surface::word(std::int32_t x, std::int32_t row) const {
  std::uint32_t w;
  // With stride 20, x 2 in row 1 starts at byte 20 + 8 = 28.
  std::memcpy(&w, data.get() + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride) + 4 * static_cast<std::size_t>(x), 4);
  return w;
}

}  // namespace tulk::show
