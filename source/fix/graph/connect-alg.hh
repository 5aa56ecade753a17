// tulk::fix::ConnectAlg: the path search that proposes a chain of new
// nodes from the current to the target position through the image.
//
// attempt mod 3 picks the method: 0 a bidirectional A* over voxels seeded
// from the graph around both ends (up to 5 nodes either side of a node on
// an edge), 1 the same seeded with the two end voxels, 2 the straight line
// (every 1.6 world units). Bright voxels are cheap; the voxel path is
// smoothed and thinned. The result is an add_edge_ delta whose links name
// where the chain attaches; every node carries the examined flag 0x10000.
//
// Threads: compute() runs on a worker thread, once per record. It takes
// the model's read lock only while it reads the model (the whole straight
// line, the seeds, the final attachment), never during the search, so the
// ends are resolved against the model as it is at the end. The cancel flag
// (bit 0) may be set from any thread; it is polled every 100 expansions.
//
// Errors: the empty result (links 0, no nodes) for a cube other than u8 or
// u16, both ends in one voxel or outside, a side without seeds inside the
// cube, no route, cancel, more than 500000 expansions. An end on an edge
// the model no longer holds throws std::out_of_range.
//
//   tulk::fix::ConnectAlg alg{model, cur, tgt, attempt, cancel, cube, xform, {0, 0, 0}, {0.0, 1.0}};
//   tulk::delta<tulk::add_edge_> path = alg.compute();
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "corelib/cube.hh"
#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"
#include "fix/position.hh"

namespace tulk::fix {

struct ConnectAlg {
  edge_model& model;
  Position cur_pos;
  Position tgt_pos;
  std::uint32_t attempt;
  const std::atomic<std::uint8_t>& cancel;
  tulk::cube cube;
  const affine_xform& xform;
  // Voxel position of the cube's first voxel in the channel's volume.
  std::array<std::uint32_t, 3> offset;
  // Intensity window on the scale 0..1: low, high.
  std::array<double, 2> range;

  delta<add_edge_> compute();
};

}  // namespace tulk::fix
