// The node lists of Delete: which links and nodes one del_patch_ removes,
// from the node selection or from the stretch of one edge between the
// current and the target position, and the properties that go with the
// removed nodes.
//
// Format of the list (what del_patch_ takes): runs of node ids whose
// consecutive ids are neighbours on one edge; every such link goes, and the
// nodes strictly inside a run with it. A run ends with 0 or with its last
// node written twice; the last run carries no 0. A node written twice at a
// run's start or end is removed itself; a single node followed by 0 (or
// last) is an isolated node removed.
//
// Threads: the caller's, with the model's read lock held (a view).
// Errors: none. A selected node the model no longer holds is skipped: a
// stale selection removes what is still there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"
#include "fix/position.hh"
#include "fix/sub-edge.hh"

namespace tulk::fix {

struct delete_list {
  std::vector<node_id> nodes;    // the runs
  std::vector<node_id> removed;  // the nodes that go (their properties go too)
};

// Every selected node with every link that touches one. The order of the
// selection decides how the links are grouped into runs.
delete_list delete_list_of_selection(const edge_model::view& v,
                                     const std::vector<std::pair<node_id, node_attr>>& selection);

// The stretch of one edge between the current and the target position
// (get_sub_edge); an end that is a terminal vertex (at most one edge)
// goes too. Empty when both indices are one or the model lacks the edge.
delete_list delete_list_of_stretch(const edge_model::view& v, const sub_edge& se, const Position& cur,
                                   const Position& tgt);

// The properties (node, key) of the removed nodes, by node id, then key.
std::vector<std::pair<node_id, std::string>> delete_props(const edge_model::view& v,
                                                          const std::vector<node_id>& removed);

}  // namespace tulk::fix
