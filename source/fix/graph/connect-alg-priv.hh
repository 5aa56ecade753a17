// The parts of the path search (private to it and its tests): the cube as
// the search sees it, the search over voxels, and the thinning of a path.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "corelib/cube.hh"
#include "corelib/model.hh"

namespace tulk::fix::connect_PRIV {

// A voxel block with its world placement. Voxel index of (i, j, k):
// i + rowlen (j + size_y k), 64-bit; -1 is outside.
struct CubeRef {
  cube_type type = cube_type::unknown;
  const char* data = nullptr;
  std::uint32_t sizes[3] = {0, 0, 0};
  std::uint64_t ystride = 0;
  double resolution[3] = {1, 1, 1};
  double corner[3] = {0, 0, 0};  // world point of voxel coordinate (0, 0, 0)
  double dir[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double dir_inv[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

  // corner = origin + D offset; the inverse is the transform's cache.
  CubeRef(const cube& c, const affine_xform& xform, const std::array<std::uint32_t, 3>& offset);

  std::uint64_t rowlen() const noexcept { return ystride / cube_type_bytes(type); }
  std::int64_t xyzf2index(double x, double y, double z) const noexcept;
  std::array<double, 3> centre(std::int64_t voxel) const noexcept;
  // 0..1.
  double intensity(std::int64_t voxel) const noexcept;
};

// (voxel index, point number): 0 the end's own voxel, k >= 1 point k - 1
// of the end's edge.
using seed = std::pair<std::int64_t, std::uint32_t>;

// The voxel path from a start seed's voxel to a goal seed's voxel, with
// the marks (~point number) of the two seeds it runs between.
struct voxel_path {
  std::vector<std::int64_t> voxels;
  std::int64_t start_mark = -1;
  std::int64_t goal_mark = -1;
  std::uint64_t expansions = 0;  // voxels the search closed, path or not
};

// The bidirectional search; an empty path when there is none, on cancel or
// past 500000 expansions.
voxel_path astar(const CubeRef& cube, std::array<double, 2> range, const std::vector<seed>& start,
                 const std::vector<seed>& goal, const std::atomic<std::uint8_t>& cancel);

// +infinity when a and c are more than limit apart, otherwise the area of
// the triangle a b c.
double areaOfTriangle(const node_attr& a, const node_attr& b, const node_attr& c, double limit);

// Smooths the points and removes interior ones of small area; the two ends
// stay where they are.
std::vector<node_attr> smooth_and_thin(const std::vector<node_attr>& points);

}  // namespace tulk::fix::connect_PRIV
