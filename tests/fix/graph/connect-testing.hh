// Fixtures of the path search tests: volumes of a given intensity per
// voxel, channels (voxel type, sizes, transform, offset), two vertices at
// the search's ends, and the check that a path follows the bright L-tube.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "fix/graph/connect-alg.hh"
#include "search-testing.hh"

namespace connect_testing {

using namespace search_testing;
using tulk::cube;
using tulk::cube_type;
using tulk::fix::ConnectAlg;
using tulk::fix::Position;
using voxel = std::array<std::uint32_t, 3>;

// A volume whose voxel (x, y, z) has the intensity f (0..1); rows keep the
// cube's padding to 8 bytes.
inline cube volume(cube_type t, voxel sizes,
                   const std::function<double(std::uint32_t, std::uint32_t, std::uint32_t)>& f) {
  cube c(t, sizes);
  for (std::uint32_t z = 0; z < sizes[2]; ++z)
    for (std::uint32_t y = 0; y < sizes[1]; ++y) {
      char* row = c.data() + z * c.zstride() + y * c.ystride();
      std::memset(row, 0, c.ystride());
      for (std::uint32_t x = 0; x < sizes[0]; ++x) {
        const double i = f(x, y, z);
        if (t == cube_type::u8) {
          row[x] = static_cast<char>(std::lround(i * 255));
        } else if (t == cube_type::u16) {
          const auto u = static_cast<std::uint16_t>(std::lround(i * 65535));
          std::memcpy(row + 2 * x, &u, 2);
        } else {
          const auto v = static_cast<float>(i);
          std::memcpy(row + 4 * x, &v, 4);
        }
      }
    }
  return c;
}

inline tulk::affine_xform identity() { return {}; }

inline tulk::affine_xform anisotropic() {
  tulk::affine_xform x;
  x.origin = {100, -50, 3};
  x.direction = {0.5, 0, 0, 0, 0.7, 0, 0, 0, 2.0};
  x.update_direction_inv();
  x.update_resolution();
  return x;
}

struct channel {
  const char* name;
  cube_type type;
  voxel sizes;
  tulk::affine_xform xform;
  voxel offset;
};

// The world centre of a voxel of the channel's cube.
inline std::array<double, 3> centre(const channel& ch, voxel v) {
  const auto& d = ch.xform.direction;
  std::array<double, 3> w;
  for (int i = 0; i < 3; ++i) {
    w[static_cast<std::size_t>(i)] = ch.xform.origin[static_cast<std::size_t>(i)];
    for (int a = 0; a < 3; ++a)
      w[static_cast<std::size_t>(i)] +=
          d[static_cast<std::size_t>(3 * a + i)] * (ch.offset[static_cast<std::size_t>(a)] + v[static_cast<std::size_t>(a)] + 0.5);
  }
  return w;
}

// Continuous voxel coordinates of a node.
inline std::array<double, 3> voxel_of(const channel& ch, const node_attr& a) {
  const auto v = ch.xform.to_voxel({a.x(), a.y(), a.z()});
  return {v[0] - ch.offset[0], v[1] - ch.offset[1], v[2] - ch.offset[2]};
}

// A model with vertices 1 and 2 at the two points, and the positions there.
struct ends {
  edge_model m;
  Position cur, tgt;
  ends(std::array<double, 3> a, std::array<double, 3> b) {
    build(m, {{run({1}, a, a), run({2}, b, b)}, {}});
    auto r = m.lock_read();
    cur = Position::at(position::of_vertex(1), point_of(r, 1));
    tgt = Position::at(position::of_vertex(2), point_of(r, 2));
  }
};

inline tulk::delta<tulk::add_edge_> connect(ends& e, std::uint32_t attempt, const cube& c, const channel& ch,
                                            std::array<double, 2> range = {0, 1}, std::uint8_t cancel_bits = 0) {
  const std::atomic<std::uint8_t> cancel{cancel_bits};
  ConnectAlg alg{e.m, e.cur, e.tgt, attempt, cancel, c, ch.xform, ch.offset, range};
  return alg.compute();
}

// An L in slice 32: y = 10 from x 10 to 50, then x = 50 up to y 50.
inline bool on_l_tube(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return z == 32 && ((y == 10 && x >= 10 && x <= 50) || (x == 50 && y >= 10 && y <= 50));
}
inline const voxel l_tube_start{10, 10, 32}, l_tube_end{50, 50, 32};

// The path from vertex 1 at the tube's start to vertex 2 at its end: every
// node examined and within one voxel of the tube, the first and last at the
// end voxels' centres.
inline void expect_follows_l_tube(const tulk::delta<tulk::add_edge_>& d, const channel& ch, const std::string& what) {
  ASSERT_GE(d.nodes.size(), 2u) << what;
  EXPECT_EQ(d.left, (tulk::link_id{1, 0})) << what;
  EXPECT_EQ(d.right, (tulk::link_id{2, 0})) << what;
  const auto a = centre(ch, l_tube_start), b = centre(ch, l_tube_end);
  EXPECT_EQ(d.nodes.front().ipos, node_attr(a[0], a[1], a[2]).ipos) << what;
  for (const node_attr& n : d.nodes) {
    EXPECT_EQ(n.misc, tulk::misc_examined) << what;
    const auto v = voxel_of(ch, n);
    // Within one voxel of a tube voxel's centre, on every axis.
    const bool near = (std::abs(v[2] - 32.5) <= 1) &&
                      ((std::abs(v[1] - 10.5) <= 1 && v[0] >= 9.5 && v[0] <= 51.5) ||
                       (std::abs(v[0] - 50.5) <= 1 && v[1] >= 9.5 && v[1] <= 51.5));
    EXPECT_TRUE(near) << what << ": " << v[0] << " " << v[1] << " " << v[2];
  }
  EXPECT_EQ(d.nodes.back().ipos, node_attr(b[0], b[1], b[2]).ipos) << what;
}

}  // namespace connect_testing
