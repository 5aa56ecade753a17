// The world box of an image block: the smallest axis-aligned box holding
// the eight corners of the block's voxel bounds mapped through the
// channel's transform (corners taken as they are, no half-voxel shift).
// The model filter of a seed uses it widened by a margin.
//
// Plain functions; any thread; no errors.
#pragma once

#include <array>

#include "corelib/cube.hh"

namespace tulk::proofread {

using world_box = std::array<double, 6>;  // min x, y, z, max x, y, z

// What a session holds while no block was requested.
inline constexpr world_box NO_BLOCK_BOX{0, 0, 0, -1, 0, 0};

// bounds: {x0, y0, z0, x1, y1, z1} in voxels.
world_box block_world_box(const std::array<unsigned, 6>& bounds, const affine_xform& xform);

// Every side moved out by margin.
world_box widen_box(const world_box& box, double margin);

}  // namespace tulk::proofread
