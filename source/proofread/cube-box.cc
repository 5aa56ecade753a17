#include "proofread/cube-box.hh"

#include <limits>

namespace tulk::proofread {

world_box block_world_box(const std::array<unsigned, 6>& b, const affine_xform& xform) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  world_box box{inf, inf, inf, -inf, -inf, -inf};
  for (unsigned c = 0; c < 8; ++c) {
    const std::array<double, 3> voxel{double((c & 1) ? b[3] : b[0]), double((c & 2) ? b[4] : b[1]),
                                      double((c & 4) ? b[5] : b[2])};
    const auto w = xform.to_world(voxel);
    for (int i = 0; i < 3; ++i) {
      if (w[i] < box[i]) box[i] = w[i];
      if (w[i] > box[3 + i]) box[3 + i] = w[i];
    }
  }
  return box;
}

world_box widen_box(const world_box& box, double margin) {
  return {box[0] - margin, box[1] - margin, box[2] - margin, box[3] + margin, box[4] + margin, box[5] + margin};
}

}  // namespace tulk::proofread
