// What the delta loaders share: the normal form of links, the range of new
// node ids, the ordered property removals of del_patch_ and
// reset_proofread_, and making an existing node a vertex. Everything here
// stages through the model's primitives and runs under a loader's locks.
//
// Every check that depends on the delta returns false: nothing a peer sends
// may reach an assertion of the primitives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corelib/model.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk::edge_model_load_PRIV {

using PRIV = edge_model::PRIV;

// The first id greater than the second, or both 0 (the empty link).
constexpr bool normal_form(link_id l) noexcept { return l.node > l.node2 || (l.node == 0 && l.node2 == 0); }

// count new nodes numbered from first fit in 1 .. 2^32-1.
constexpr bool new_ids_fit(std::uint64_t first, std::uint64_t count) noexcept {
  return count == 0 || (first != 0 && first + count - 1 <= UINT32_MAX);
}

// The ordered (node, key) removals of del_patch_ and reset_proofread_.
bool stage_prop_removals(PRIV& p, const std::vector<std::pair<node_id, std::string>>& props);

// The vertex of an existing node, split out of its edge when it lies
// inside one; 0 for an unknown node or a split that fails.
node_id make_vertex(PRIV& p, node_id n);

}  // namespace tulk::edge_model_load_PRIV
