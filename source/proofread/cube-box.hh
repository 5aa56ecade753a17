// The world box of an image block: the smallest axis-aligned box holding
// the eight corners of the block's voxel bounds mapped through the
// channel's transform (corners taken as they are, no half-voxel shift).
// The model filter of a seed uses it widened by a margin; the node walk
// uses it with the sides on the image's own border moved out.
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

// The box the node walk searches. The walk keeps margin away from a box's
// sides so that it leaves nodes at a block's rim to the next block; no
// block lies beyond the image, so a side of the block on the image's border
// moves out by margin (world units along that voxel axis) and the nodes
// there stay reachable. image_sizes: the channel's size in voxels.
world_box walk_world_box(const std::array<unsigned, 6>& bounds, const std::array<std::uint32_t, 3>& image_sizes,
                         const affine_xform& xform, double margin);

}  // namespace tulk::proofread
