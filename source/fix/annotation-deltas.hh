// The deltas of the annotation and neuron commands and of Examine, built
// from the target position, a node id and a text, or from the stretch and
// the node selection Examine marks.
//
// A keyed text is the bare key for an empty value, else "key=value"
// ("error", "error=fixed", "root", "root=Alpha"). The add_prop_ deltas
// carry the target's point with its flag word; the normalisation before
// sending zeroes it when the link names a node, so only a new node (link
// {0, 0}, the target off the graph) keeps it.
//
//   auto r = model.lock_read();
//   examine_list l = examine_stretch(r, get_sub_edge(cur, tgt, r));
//
// Threads: pure functions over the caller's view, which holds a lock of
// the model. Errors: none; what the model lacks is left out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"
#include "fix/position.hh"
#include "fix/sub-edge.hh"

namespace tulk::fix {

std::string keyed_text(std::string_view key, std::string_view value);

// One property text on node n (0: a new node at the target's point).
delta<add_prop_> target_prop_delta(node_id n, const Position& tgt, std::string text);

// What Examine marks: the unexamined nodes in walking order, and for a
// stretch the node at the target's end (0 for a selection).
struct examine_list {
  std::vector<node_id> nodes;
  node_id target = 0;
};

// The stretch from its current to its target index, both ends included.
examine_list examine_stretch(const edge_model::view& v, const sub_edge& se);
// The selected nodes the model still holds whose stored flag is clear.
examine_list examine_selection(const edge_model::view& v, const std::vector<std::pair<node_id, node_attr>>& sel);

}  // namespace tulk::fix
