// The demo's neuron: one tree of tubes (a soma and a few primary branches
// that fork), grown at random from a seed inside a volume.
//
// Node ids count from 1 in the order the nodes were made, so every parent
// comes before its children and node 1 (the soma, type 1) is the root;
// branch nodes have type 3. Coordinates are voxel positions (the demo
// converts at a resolution of 1:1:1, so they are world positions too) and
// keep a margin from every face. The same size and seed give the same tree.
#pragma once

#include <cstdint>
#include <vector>

#include "corelib/swc.hh"

namespace tulk::demo {

struct volume_size {
  std::uint32_t x = 0, y = 0, z = 0;
};

std::vector<swc_node> grow_tube_tree(volume_size size, std::uint64_t seed);

}  // namespace tulk::demo
