// Surface: the pixels of one frame read back from GL, as Cairo's 30-bit
// RGB format takes them: one 32-bit word per pixel in the machine's byte
// order (red bits 20-29, green 10-19, blue 0-9), rows bottom first as GL
// returns them, `stride` bytes per row (Cairo's stride for the width, a
// multiple of 4). A value owning its buffer; made on the GUI thread with
// the context current, then handed to whoever asked for it.
#pragma once

#include <cstdint>
#include <memory>

namespace tulk::show {

struct Surface {
  std::unique_ptr<unsigned char[]> data;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;

  // A zeroed buffer for width x height pixels.
  static Surface sized(std::int32_t width, std::int32_t height);
  // Fills the buffer from the current read framebuffer, from (0, 0);
  // throws std::runtime_error "failed to read pixels" on a GL error
  // (after the debug line "cur err: <code>").
  void read_pixels();
  // The packed word of a pixel, rows counted from the bottom.
  std::uint32_t word(std::int32_t x, std::int32_t row) const;
};

}  // namespace tulk::show
