// Microscope-like voxels of a tube tree, slice by slice: a dim, slowly
// varying background, every edge a bright tube whose profile falls off as
// a Gaussian of the distance (stretched along z, as a microscope's blur
// is), and noise that grows with the brightness. 16-bit samples.
//
//   tube_renderer r(nodes, size, seed);
//   for (std::uint32_t z = 0; z < size.z; ++z) write(r.slice(z));
//
// The same nodes, size and seed give the same voxels. One thread.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "corelib/swc.hh"
#include "demo/tube-tree.hh"

namespace tulk::demo {

class tube_renderer {
 public:
  // Parents are looked up by id; a node whose parent is not in the list is
  // drawn as a ball.
  tube_renderer(const std::vector<swc_node>& nodes, volume_size size, std::uint64_t seed);

  // Slice z, rows of size.x samples; slices are drawn in any order.
  std::vector<std::uint16_t> slice(std::uint32_t z);

  static constexpr double kBackground = 120;
  static constexpr double kPeak = 2400;

 private:
  struct segment {
    double ax, ay, az, bx, by, bz;  // ends
    double ra, rb;                  // radii at the ends
    double peak;
    int x0, x1, y0, y1, z0, z1;  // voxels it can reach
  };

  void draw(const segment& s, std::uint32_t z, std::vector<float>& signal) const;

  volume_size _size;
  std::vector<segment> _segments;
  std::uint64_t _seed;
};

}  // namespace tulk::demo
