// tulk::fix::Position: an editing position of the desktop programs (the
// current and the target position of the editor and the proofreader).
//
// `position` is a tulk::edge_model::position as one 64-bit value (edge id
// in bits 0-31, fraction 32-38, node index 39-63; 0 when off the graph);
// x, y, z are the point in node_attr fixed point (1/1024 world units);
// flags is 0 for an empty position and 1 for a valid one. A plain value.
#pragma once

#include <cstdint>

#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"

namespace tulk::fix {

struct Position {
  std::uint64_t position = 0;
  std::int32_t x = 0, y = 0, z = 0;
  std::uint32_t flags = 0;

  edge_model::position graph_pos() const noexcept { return edge_model::position::from_value(position); }
  // The point with attribute word 0.
  node_attr point() const noexcept { return node_attr({x, y, z}, 0); }

  static Position at(edge_model::position p, const node_attr& a) noexcept {
    return {p.value(), a.ipos[0], a.ipos[1], a.ipos[2], 1};
  }
};

}  // namespace tulk::fix
