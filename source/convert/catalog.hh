// The image catalog a conversion sends to the server: per channel a
// maximum-intensity and a mean overview volume and the cube pattern, 19
// lines each. Doubles print as %g would (6 significant digits), whatever
// the global locale.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

namespace tulk::convert {

struct catalog_geometry {
  std::uint16_t spp = 0;                              // channels
  std::uint32_t nx = 0, ny = 0, nz = 0;               // image in voxels
  std::uint32_t cx = 0, cy = 0, cz = 0;               // cube size
  std::uint32_t dsx = 1, dsy = 1, dsz = 1;            // downsample factors
  std::uint32_t dnx = 0, dny = 0, dnz = 0;            // downsampled size
  std::array<double, 3> resolution{0, 0, 0};
  double max_fraction = 0;  // largest sample over full scale
};

void write_catalog(std::ostream& out, const catalog_geometry& g);

}  // namespace tulk::convert
