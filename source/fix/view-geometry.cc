/*
 * Turns canvas sizes and a channel's voxel grid into the numbers and matrices a view is drawn
 * with. The zoom limits come from resolution and extents, 0 marking one that could not be derived,
 * which clamp_zoom then skips. Both matrix kinds are built from the caller's current view and keep
 * no state.
 */
#include "fix/view-geometry.hh"

#include <algorithm>
#include <cmath>

namespace tulk::fix {

namespace {
bool usable(double v) { return std::isfinite(v) && v > 0; }

double smallest_voxel(const cube_info& c) {
  double m = 0;
  for (double r : c.xform.resolution)
    if (usable(r) && (m == 0 || r < m)) m = r;
  return m;
}

// Multiplies in double, so large sizes cannot wrap; unusable axes are skipped, and 0 comes back
// when none is left.
double largest_extent(const std::array<std::uint32_t, 3>& sizes, double times, const cube_info& c) {
  double m = 0;
  for (int i = 0; i < 3; ++i) {
    const double e = times * sizes[i] * c.xform.resolution[i];
    if (usable(e)) m = std::max(m, e);
  }
  return m;
}
}  // namespace

int inset_logical_size(int w, int h, double f) noexcept {
  if (!usable(f)) f = 1;
  const double shorter = std::min(w, h) / f, longer = std::max(w, h) / f;
  // Both sides must reach a step: 1920 x 1080 at f = 2 is 960 x 540 logical, giving 192.
  if (shorter >= 1050 && longer >= 1536) return 384;
  if (shorter >= 700 && longer >= 1024) return 256;
  if (shorter >= 520 && longer >= 768) return 192;
  if (shorter >= 350) return longer >= 512 ? 128 : 96;
  return 96;
}

framebuffer_sizes framebuffer_size(int w, int h, double f, int s) noexcept {
  const int g = inset_logical_size(w, h, f);
  const int device = static_cast<int>(std::trunc((usable(f) ? f : 1) * g));
  // Divides rounding up, so s must not be -1: 1001 pixels at s = 1 give 501.
  return {(w + s) / (s + 1), (h + s) / (s + 1), (s + device) / (s + 1)};
}

zoom_limits global_zoom_limits(const cube_info& c) noexcept {
  return {smallest_voxel(c), largest_extent(c.sizes, 1, c)};
}

zoom_limits closeup_zoom_limits(const cube_info& c) noexcept {
  // The 3 here and the 3 in clamp_zoom make the 9 cube extents.
  return {smallest_voxel(c), largest_extent(c.cube_sizes, 3, c)};
}

double clamp_zoom(double zoom, zoom_limits l) noexcept {
  const bool max_known = usable(l.max), min_known = usable(l.min);
  // Written so that a NaN or infinite zoom is caught too.
  if (max_known && !(zoom <= 3 * l.max))
    zoom = 3 * l.max;
  else if (min_known && !(zoom >= 20 * l.min))
    zoom = 20 * l.min;
  // Reached by a zoom of 0 with only max known, or an infinite one with only min known.
  if (!usable(zoom)) zoom = max_known ? l.max : min_known ? 20 * l.min : 1;
  return zoom;
}

mat4<float> texture_matrix(const affine_xform& xform, const std::array<double, 3>& size,
                           const std::array<double, 3>& p, const std::array<double, 3>& k) noexcept {
  const auto& dinv = xform.direction_inv;
  mat4<float> m;
  for (int r = 0; r < 3; ++r) {
    double t = 0;
    for (int c = 0; c < 3; ++c) {
      const double d = dinv[static_cast<std::size_t>(3 * c + r)];
      m(r, c) = static_cast<float>(d / size[static_cast<std::size_t>(r)]);
      // Subtracts the origin in double, before narrowing, so large world coordinates keep their
      // precision.
      t += d * (p[static_cast<std::size_t>(c)] - xform.origin[static_cast<std::size_t>(c)]);
    }
    m(r, 3) = static_cast<float>((t - k[static_cast<std::size_t>(r)]) / size[static_cast<std::size_t>(r)]);
  }
  m(3, 3) = 1;
  return m;
}

mat4<float> ortho_projection(double z, double w, double h, double near, double far) noexcept {
  mat4<float> m;
  // x spans +-z and y +-z * h / w, keeping pixels square: z = 10 on 800 x 400 shows +-5
  // vertically.
  m.m[0] = static_cast<float>(1 / z);
  m.m[5] = static_cast<float>(w / (z * h));
  m.m[10] = static_cast<float>(-2 / (far - near));
  m.m[14] = static_cast<float>(-(far + near) / (far - near));
  m.m[15] = 1;
  return m;
}

mat4<float> ortho_projection_inverse(const mat4<float>& proj, double z, double w, double h) noexcept {
  mat4<float> m;
  m.m[0] = static_cast<float>(z);
  m.m[5] = static_cast<float>(z * h / w);
  // Depth is undone from proj itself, but z, w and h must be those it was built with.
  m.m[10] = 1 / proj.m[10];
  m.m[14] = -proj.m[14] / proj.m[10];
  m.m[15] = 1;
  return m;
}

}  // namespace tulk::fix
