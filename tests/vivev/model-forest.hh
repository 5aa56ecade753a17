// Hand-built graph models for the tests of tulk-vivev's model walks: one
// add_patch_ forest committed into an edge_model.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"

namespace vivev_testing {

// Node k (1-based, in add order) gets id k; nodes get the misc word given
// at construction unless add says otherwise.
struct forest {
  explicit forest(tulk::misc_attr misc = 0) : misc(misc) {}

  tulk::delta<tulk::add_patch_> d;
  tulk::misc_attr misc;

  std::uint32_t add(double x, double y, double z, std::uint32_t parent) { return add(x, y, z, parent, misc); }
  std::uint32_t add(double x, double y, double z, std::uint32_t parent, tulk::misc_attr m) {
    tulk::node_attr a(x, y, z);
    a.misc = m;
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

}  // namespace vivev_testing
