// tulk::aux_region: the part of the graph model that one commit's
// bookkeeping has to redo, so that an edit costs as much as the neurons it
// touches rather than the whole model.
//
// The region is every component (vertices and edges joined by edges, in
// the committed tables after the commit) holding a touched node. The
// bookkeeping's results in a component depend only on the component and
// on the order of its seeds in the prop table; that order is looked up
// only where a component has more than one seed (joined neurons, several
// raises), since it costs a pass over the props.
//
// Model-private; runs under the updater's locks. No errors: nodes that are
// no longer committed are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fix/graph/edge-model-priv.hh"

namespace tulk {

// The records are pointers into the committed tables, valid until they
// change again.
struct aux_region {
  std::vector<edge_model::vertex*> vertices;
  std::vector<edge_model::edge*> edges;
  // Vertices with a root prop and nodes with a "raise" prop in the region,
  // in prop-table order wherever the order matters.
  std::vector<node_id> roots;
  std::vector<node_id> raises;
};

// None when the region would be so large that the whole model is cheaper.
std::optional<aux_region> find_aux_region(edge_model::PRIV& p, const std::vector<node_id>& touched);

}  // namespace tulk
