// The rubber-band selection's graph walk: from the pick pixels a rectangle
// hit, the largest connected stretch of graph that stays on screen inside
// the rectangle.
//
//   std::vector<std::pair<node_id, node_attr>> nodes;
//   bool any = select_stretch(view, ids, pos, in_rect, nodes);
//
// ids and pos are the two pick attachments of the rectangle in reading
// order (rows from the bottom, each from the left): id 1 with a node id,
// or edge id + 1 with 16 x node index + sixteenths. Ids the model no
// longer holds (it changed after the frame) are dropped. A node mark on a
// node inside an edge (an error mark) selects that node at its point on
// the edge.
// Threads: the caller holds the model's read lock for the view.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "fix/graph/edge-model.hh"

namespace tulk::proofread {

using node_list = std::vector<std::pair<node_id, node_attr>>;

// False, and out untouched, when no pixel names anything the model holds;
// otherwise out is the largest group (the earlier one on a tie).
bool select_stretch(const edge_model::view& v, std::span<const std::uint32_t> ids,
                    std::span<const std::int32_t> pos, const std::function<bool(const node_attr&)>& on_screen,
                    node_list& out);

}  // namespace tulk::proofread
