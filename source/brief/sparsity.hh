// Node density: for every node, the nodes and the cable within the sphere
// of radius r around it.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "brief/swc-read.hh"

namespace tulk::brief {

struct sparsity_result {
  std::vector<std::uint32_t> nadj;  // per node: nodes strictly within r, itself included
  std::vector<double> len;          // per node: length of the edges with both ends strictly within r
  std::uint64_t max_count = 0;      // the most nodes in one cell of the 32-unit grid
};

// nodes as read (par_id the parent's position); r > 0.
sparsity_result compute_sparsity(const std::vector<swc_node>& nodes, double r);

// Writes "max cnt: <n>" on err, then every node as an SWC node line on out
// with its count as the type and its cable as the radius.
void sparsity_impl(const SwcData& data, double r, std::ostream& out, std::ostream& err);

}  // namespace tulk::brief
