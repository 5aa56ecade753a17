/*
 * Maps voxel bounds through an affine transform into axis-aligned world boxes. Both box builders
 * convert the integer bounds to double and share corners_box. The walk variant first shifts border
 * sides in voxel space, so the shift follows the image's axes even under a rotation.
 */
#include "proofread/cube-box.hh"

#include <cmath>
#include <limits>

namespace tulk::proofread {
namespace {

world_box corners_box(const std::array<double, 6>& b, const affine_xform& xform) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  world_box box{inf, inf, inf, -inf, -inf, -inf};
  for (unsigned c = 0; c < 8; ++c) {
    // Bits 0, 1 and 2 of c pick the low or high x, y and z: c = 5 takes x1, y0, z1.
    const std::array<double, 3> voxel{(c & 1) ? b[3] : b[0], (c & 2) ? b[4] : b[1], (c & 4) ? b[5] : b[2]};
    const auto w = xform.to_world(voxel);
    for (int i = 0; i < 3; ++i) {
      if (w[i] < box[i]) box[i] = w[i];
      if (w[i] > box[3 + i]) box[3 + i] = w[i];
    }
  }
  return box;
}

}  // namespace

world_box block_world_box(const std::array<unsigned, 6>& b, const affine_xform& xform) {
  return corners_box({double(b[0]), double(b[1]), double(b[2]), double(b[3]), double(b[4]), double(b[5])}, xform);
}

world_box walk_world_box(const std::array<unsigned, 6>& b, const std::array<std::uint32_t, 3>& image_sizes,
                         const affine_xform& xform, double margin) {
  std::array<double, 6> v{double(b[0]), double(b[1]), double(b[2]), double(b[3]), double(b[4]), double(b[5])};
  for (std::size_t a = 0; a < 3; ++a) {
    // Column a of the direction is the world step of one voxel along a.
    const double step = std::hypot(xform.direction[3 * a], xform.direction[3 * a + 1], xform.direction[3 * a + 2]);
    // Dividing by a zero or NaN step would spoil the bounds, so such an axis keeps its own.
    if (!(step > 0) || !std::isfinite(step)) continue;
    // With margin 30 and step 0.5, a side at 0 moves to -60.
    if (b[a] == 0) v[a] -= margin / step;
    if (b[3 + a] >= image_sizes[a]) v[3 + a] += margin / step;
  }
  return corners_box(v, xform);
}

world_box widen_box(const world_box& box, double margin) {
  return {box[0] - margin, box[1] - margin, box[2] - margin, box[3] + margin, box[4] + margin, box[5] + margin};
}

}  // namespace tulk::proofread
