// The canvas's view arithmetic, free of GL: the world size of a pixel, the
// zoom range, slice steps, framebuffer rectangles, the meaning of the pick
// ids and how an image block becomes a 3-D texture.
//
// Pixels: device pixels are widget pixels times the integer pixel ratio; a
// framebuffer pixel is a device pixel divided by s + 1 (s the scale
// factor), rows counted from the top as the mouse does.
// Pure functions; any thread.
#pragma once

#include <qopengl.h>

#include <array>
#include <cstdint>

#include "corelib/cube.hh"
#include "fix/graph/edge-model.hh"

namespace tulk::proofread {

// World size of one framebuffer pixel's half at zoom z (half the view's
// width) on a target W pixels wide; on a screen whose ratio d exceeds
// s + 1 the whole pixel, so marks keep their widget size.
double units_per_pixel(double z, double d, int s, int W) noexcept;

// The zoom brought into 64 smallest voxels .. the extent of three cubes;
// the upper bound wins when the two cross.
double clamp_zoom(double zoom, double min_voxel, double max_dim) noexcept;

// The slice position after k wheel notches at zoom z: at least one slice a
// notch, kept within +-total.
int step_slice(int pos, double k, double zoom, std::uint32_t total) noexcept;

// A rectangle of framebuffer pixels, both ends included.
struct fb_rect {
  int left = 0, right = 0, top = 0, bottom = 0;
  int width() const noexcept { return right - left + 1; }
  int height() const noexcept { return bottom - top + 1; }
};
fb_rect fb_rect_of(int x0, int y0, int x1, int y1, int s, int W, int H) noexcept;

// The model place a pick pixel names: id 1 is the node v, id e + 1 the
// point on edge e at node index v / 16, fraction (v mod 16) x 8 (of 128).
edge_model::position decode_pick(std::uint32_t id, std::uint32_t v) noexcept;

// How a block is uploaded: format, texel type and texture size (the padded
// row length in voxels, the height, the depth), or why it is not.
struct cube_texture_plan {
  GLint internal_format = 0;
  GLenum texel_type = 0;
  std::array<GLsizei, 3> size{};
  const char* refusal = nullptr;  // null: upload
};
cube_texture_plan plan_cube_texture(const cube& c, GLint max_3d_size) noexcept;

}  // namespace tulk::proofread
