// The walk that turns the graph model into SWC records, shared by the
// single-file and the split writer. Out provides
//   node(node_id id, node_id parent, node_attr attr)   parent 0: a tree start
//   loop(node_id a, node_id b)                         an extra link
//   annot(node_id id, const char* key, const char* value)
// and is called with non-zero ids only. The caller holds the model's read
// lock (the view) for the whole call; Out's exceptions stop the walk.
//
// Order: the nodes marked "root" first, smallest id first, then every other
// node in ascending id order, each followed depth-first by the unvisited
// nodes it reaches. A node's parent is its processed neighbour with the
// largest id, every further processed neighbour a loop line; a root never
// takes a parent. The properties follow, by node id, then key (bytes).
#pragma once

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"

namespace tulk::exporter {

// Attribute bits the files keep: type, radius and the examined mark (16).
inline constexpr misc_attr swc_attr_mask = 0x1FFFF;

namespace swc_walk_PRIV {

// The node's attribute and neighbours (in the order the model gives them).
inline node_attr at_node(const edge_model::view& m, node_id v, std::vector<node_id>& nbrs) {
  const auto pos = m._nodes.find(v);
  TULK_INVARIANT(pos!=m._nodes.end());
  nbrs.clear();
  if (pos->second.edge != 0) {
    const auto e = m._edges.find(pos->second.edge);
    TULK_INVARIANT(e!=m._edges.end());
    const std::uint32_t k = pos->second.index();
    TULK_INVARIANT(k>0 && k+1<e->second.nodes.size());
    nbrs.push_back(e->second.nodes[k + 1]);
    nbrs.push_back(e->second.nodes[k - 1]);
    return e->second.points[k];
  }
  const auto vert = m._vertices.find(pos->second.vertex);
  TULK_INVARIANT(vert!=m._vertices.end());
  for (const auto& [eid, right] : vert->second.edges) {
    const auto e = m._edges.find(eid);
    TULK_INVARIANT(e!=m._edges.end());
    const auto& ids = e->second.nodes;
    nbrs.push_back(right ? ids[ids.size() - 2] : ids[1]);
  }
  return vert->second.attr;
}

}  // namespace swc_walk_PRIV

template <class Out>
void save_swc_impl(Out& out, const edge_model::view& m) {
  std::vector<node_id> stack;
  stack.reserve(2 * m._nodes.size());
  std::unordered_map<node_id, bool> visited;  // false: a root not yet processed
  visited.reserve(m._nodes.size());
  for (const auto& entry : m._nodes) stack.push_back(entry.first);
  const auto n = static_cast<std::ptrdiff_t>(stack.size());
  for (const auto& [id, value] : m._props)
    if (id.key == "root") {
      stack.push_back(id.node);
      visited.emplace(id.node, false);
    }
  std::sort(stack.begin(), stack.begin() + n, std::greater<>());
  std::sort(stack.begin() + n, stack.end(), std::greater<>());

  std::vector<node_id> nbrs;
  while (!stack.empty()) {
    const node_id v = stack.back();
    stack.pop_back();
    const auto [seen, fresh] = visited.try_emplace(v, true);
    bool written = false;
    if (!fresh) {
      if (seen->second) continue;
      seen->second = true;
      written = true;  // a root: a tree start whatever its neighbours
    }
    node_attr attr = swc_walk_PRIV::at_node(m, v, nbrs);
    attr.misc &= swc_attr_mask;
    std::sort(nbrs.begin(), nbrs.end());
    if (written) out.node(v, 0, attr);
    bool self = false;
    for (auto w = nbrs.rbegin(); w != nbrs.rend(); ++w) {
      if (*w == v) {
        self = true;
        continue;
      }
      const auto it = visited.find(*w);
      if (it == visited.end()) {
        stack.push_back(*w);
      } else if (it->second) {
        if (written) {
          out.loop(v, *w);
        } else {
          out.node(v, *w, attr);
          written = true;
        }
      }
    }
    if (!written) out.node(v, 0, attr);
    if (self) out.loop(v, v);
  }

  std::vector<const node_props::map_type::value_type*> props;
  props.reserve(m._props.size());
  for (const auto& p : m._props) props.push_back(&p);
  std::sort(props.begin(), props.end(), [](auto a, auto b) {
    return a->first.node != b->first.node ? a->first.node < b->first.node : a->first.key < b->first.key;
  });
  for (const auto* p : props) out.annot(p->first.node, p->first.key.c_str(), p->second.c_str());
}

}  // namespace tulk::exporter
