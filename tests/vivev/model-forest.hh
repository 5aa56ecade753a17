// Hand-built graph models for the tracing client's tests: one add_patch_
// forest committed into an edge_model; node k (1-based, in add order)
// gets id k.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "corelib/cube.hh"
#include "fix/graph/edge-model.hh"

namespace vivev_testing {

// Misc: the attribute word of nodes added without one.
template <tulk::misc_attr Misc = 0>
struct forest_of {
  tulk::delta<tulk::add_patch_> d;

  std::uint32_t add(double x, double y, double z, std::uint32_t parent, tulk::misc_attr misc = Misc) {
    tulk::node_attr a(x, y, z);
    a.misc = misc;
    d.nodes.emplace_back(a, parent);
    return static_cast<std::uint32_t>(d.nodes.size());
  }
  // A chain from parent along x, n nodes; the last one's id.
  std::uint32_t chain(std::uint32_t parent, double x, double y, double z, int n, double step = 1) {
    for (int i = 0; i < n; ++i) parent = add(x += step, y, z, parent);
    return parent;
  }
  void prop(std::uint32_t node, std::string text) { d.props.emplace_back(node, std::move(text)); }

  void commit(tulk::edge_model& m) {
    std::sort(d.props.begin(), d.props.end());
    {
      tulk::edge_model::loader ld(m);
      ASSERT_TRUE(m.load<tulk::add_patch_>(1, std::move(d)));
    }
    tulk::edge_model::updater up(m);
    ASSERT_TRUE(up.apply());
  }
};

// A tiled channel with the identity transform.
inline tulk::cube_info identity_channel(std::array<std::uint32_t, 3> sizes, std::array<std::uint32_t, 3> cube_sizes) {
  tulk::cube_info c;
  c.sizes = sizes;
  c.cube_sizes = cube_sizes;
  c.is_pattern = true;
  EXPECT_TRUE(c.xform.update_direction_inv());
  return c;
}

}  // namespace vivev_testing
