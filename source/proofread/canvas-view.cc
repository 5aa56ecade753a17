/*
 * Small calculations that turn mouse, zoom and pick values into what the GL code needs, each a
 * function of its arguments alone. Bad or extreme input is mostly absorbed by clamping; a block
 * that cannot become a texture is turned down with a reason text instead of an exception.
 */
#include "proofread/canvas-view.hh"

#include <algorithm>
#include <cmath>

namespace tulk::proofread {

double units_per_pixel(double z, double d, int s, int W) noexcept {
  const double n = s + 1;
  // A width of zero or less counts as 1, which avoids dividing by zero.
  const double w = W > 0 ? W : 1;
  return d > n ? z * d / n / w : z / w;
}

double clamp_zoom(double zoom, double min_voxel, double max_dim) noexcept {
  // Bounds that cross (a tiny block) leave the upper one.
  return std::min(std::max(zoom, 64 * min_voxel), max_dim);
}

// With k = 1 and zoom = 4 the step of 0.25 is raised to 1, so position 10 becomes 11; k = 0 stays
// put. The zoom must not be zero.
int step_slice(int pos, double k, double zoom, std::uint32_t total) noexcept {
  double step = k / zoom;
  if (step > 0 && step < 1) step = 1;
  if (step < 0 && step > -1) step = -1;
  const double t = static_cast<double>(total);
  const double next = std::clamp(std::trunc(pos + step), -t, t);
  return static_cast<int>(next);
}

// With s = 1, x from 9 to 4 gives left 2 and right 4, a width of 3. A rectangle wholly outside the
// target can come back with right below left, so its width may be zero or negative.
fb_rect fb_rect_of(int x0, int y0, int x1, int y1, int s, int W, int H) noexcept {
  const int n = s + 1;
  fb_rect r;
  r.left = std::max(0, std::min(x0, x1) / n);
  r.right = std::max(x0, x1) / n;
  if (r.right >= W) r.right = W - 1;
  r.top = std::max(0, std::min(y0, y1) / n);
  r.bottom = std::max(y0, y1) / n;
  if (r.bottom >= H) r.bottom = H - 1;
  return r;
}

// Id 8 with v = 35 is edge 7, node index 2, fraction 3 x 8 = 24. Id 0 must be filtered out
// beforehand, as id - 1 would wrap round.
edge_model::position decode_pick(std::uint32_t id, std::uint32_t v) noexcept {
  if (id == 1) return edge_model::position::of_vertex(v);
  return edge_model::position::on_edge(id - 1, v / 16, (v % 16) * 8);
}

cube_texture_plan plan_cube_texture(const cube& c, GLint max_3d_size) noexcept {
  cube_texture_plan p;
  if (!c) {
    p.refusal = "no block";
    return p;
  }
  switch (c.type()) {
    case cube_type::u8: p.internal_format = GL_R8, p.texel_type = GL_UNSIGNED_BYTE; break;
    case cube_type::u16: p.internal_format = GL_R16, p.texel_type = GL_UNSIGNED_SHORT; break;
    case cube_type::f32: p.internal_format = GL_R32F, p.texel_type = GL_FLOAT; break;
    default: p.refusal = "voxel type not shown"; return p;
  }
  const auto sizes = c.sizes();
  const std::uint64_t bytes = cube_type_bytes(c.type());
  if (sizes[0] == 0 || sizes[1] == 0 || sizes[2] == 0) {
    p.refusal = "empty block";
    return p;
  }
  // Rows must hold whole voxels and at least the row's own.
  if (c.ystride() % bytes != 0 || c.ystride() / bytes < sizes[0]) {
    p.refusal = "rows do not fit the block's sizes";
    return p;
  }
  // The padding becomes part of the texture's width: 16-bit voxels with a 256-byte stride give 128
  // texels, even if the block is 100 voxels wide.
  const std::uint64_t x = c.ystride() / bytes;
  const auto limit = static_cast<std::uint64_t>(std::max<GLint>(max_3d_size, 0));
  if (x > limit || sizes[1] > limit || sizes[2] > limit) {
    p.refusal = "block exceeds the 3-D texture limit";
    return p;
  }
  // The narrowing casts rely on the limit test above, which keeps each size within the range of
  // GLint.
  p.size = {static_cast<GLsizei>(x), static_cast<GLsizei>(sizes[1]), static_cast<GLsizei>(sizes[2])};
  return p;
}

}  // namespace tulk::proofread
