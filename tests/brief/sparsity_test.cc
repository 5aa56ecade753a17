#include "brief/sparsity.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

#include "corelib/swc-data.hh"
#include "corelib/vec3-math.hh"
#include "testutil/swc-nodes.hh"

namespace {

using tulk::swc_node;
using tulk::brief::compute_sparsity;
using tulk_test::make_nodes;

// Every pair of nodes compared.
tulk::brief::sparsity_result brute_force(const std::vector<swc_node>& nodes, double r) {
  tulk::brief::sparsity_result res;
  for (const swc_node& a : nodes) {
    std::vector<bool> in(nodes.size());
    std::uint32_t count = 0;
    for (std::size_t j = 0; j < nodes.size(); ++j)
      if (tulk::norm2(tulk::position(a) - tulk::position(nodes[j])) < r * r) {
        in[j] = true;
        ++count;
      }
    double len = 0;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      const auto p = nodes[j].par_id;
      if (in[j] && p >= 0 && in[static_cast<std::size_t>(p)])
        len += tulk::distance(tulk::position(nodes[j]), tulk::position(nodes[static_cast<std::size_t>(p)]));
    }
    res.nadj.push_back(count);
    res.len.push_back(len);
  }
  return res;
}

TEST(Sparsity, MatchesAllPairsAcrossCells) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(-100, 100);
  std::vector<swc_node> nodes;
  for (int k = 0; k < 600; ++k) {
    swc_node n;
    n.id = k + 1;
    n.x = coord(rng);
    n.y = coord(rng) / 4;
    n.z = coord(rng) / 8;
    n.par_id = k == 0 || k % 50 == 0 ? -1 : static_cast<std::int64_t>(rng() % static_cast<unsigned>(k));
    nodes.push_back(n);
  }
  // Radii within a cell, across several, and larger than the cloud (every
  // occupied cell is looked at instead of the box).
  for (double r : {3.0, 16.0, 40.0, 500.0}) {
    const auto got = compute_sparsity(nodes, r);
    const auto want = brute_force(nodes, r);
    ASSERT_EQ(got.nadj, want.nadj) << r;
    for (std::size_t k = 0; k < nodes.size(); ++k) EXPECT_NEAR(got.len[k], want.len[k], 1e-9) << r << " node " << k;
  }
}

TEST(Sparsity, StrictRadiusAndCellBoundary) {
  // 15 and 17 lie in neighbouring cells (0 and 1); 20 is exactly 3 from 17.
  const auto nodes = make_nodes({{15, 0, 0, -1}, {17, 0, 0, 0}, {20, 0, 0, 1}, {100, 0, 0, -1}});
  const auto res = compute_sparsity(nodes, 3);
  EXPECT_EQ(res.nadj, (std::vector<std::uint32_t>{2, 2, 1, 1}));
  EXPECT_EQ(res.len, (std::vector<double>{2, 2, 0, 0}));
  EXPECT_EQ(res.max_count, 2u);
}

TEST(Sparsity, OutputLines) {
  tulk::swc_data data;
  data.nodes = make_nodes({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0, 0, 1}, {3, 0, 0, 2}});
  for (auto& n : data.nodes) n.id *= 10;
  std::ostringstream out, err;
  tulk::brief::sparsity_impl(data, 1.5, out, err);
  EXPECT_EQ(err.str(), "max cnt: 4\n");
  EXPECT_EQ(out.str(),
            "10 2 0.0000 0.0000 0.0000 1 -1\n"
            "20 3 1.0000 0.0000 0.0000 2 10\n"
            "30 3 2.0000 0.0000 0.0000 2 20\n"
            "40 2 3.0000 0.0000 0.0000 1 30\n");
}

}  // namespace
