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
#include <cstdint>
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

// What the walk knows of a node: not met, a root met but not yet
// processed, or processed. Dense ids (the usual case) are marked in an
// array by id instead of a hash table of a million entries.
class visit_marks {
 public:
  enum mark : std::uint8_t { unseen = 0, root_pending = 1, processed = 2 };

  // For ids up to max_id, about count of them.
  visit_marks(node_id max_id, std::size_t count) {
    if (max_id <= 4 * count + 1024)
      _dense.assign(std::size_t{max_id} + 1, unseen);
    else
      _sparse.reserve(count);
  }

  mark get(node_id v) const {
    if (!_dense.empty()) return v < _dense.size() ? static_cast<mark>(_dense[v]) : unseen;
    const auto it = _sparse.find(v);
    return it == _sparse.end() ? unseen : it->second;
  }
  // Sets m where v is unseen; the mark before.
  mark mark_unseen(node_id v, mark m) {
    if (!_dense.empty()) {
      if (v >= _dense.size()) _dense.resize(std::size_t{v} + 1, unseen);
      const auto was = static_cast<mark>(_dense[v]);
      if (was == unseen) _dense[v] = m;
      return was;
    }
    const auto [it, fresh] = _sparse.try_emplace(v, m);
    return fresh ? unseen : it->second;
  }
  void set(node_id v, mark m) {
    if (!_dense.empty() && v < _dense.size())
      _dense[v] = m;
    else if (_dense.empty())
      _sparse[v] = m;
    else
      mark_unseen(v, m);
  }

 private:
  std::vector<std::uint8_t> _dense;
  std::unordered_map<node_id, mark> _sparse;
};

}  // namespace swc_walk_PRIV

template <class Out>
void save_swc_impl(Out& out, const edge_model::view& m) {
  using swc_walk_PRIV::visit_marks;
  std::vector<node_id> stack;
  stack.reserve(2 * m._nodes.size());
  node_id max_id = 0;
  for (const auto& entry : m._nodes) {
    stack.push_back(entry.first);
    max_id = std::max(max_id, entry.first);
  }
  visit_marks visited(max_id, m._nodes.size());
  const auto n = static_cast<std::ptrdiff_t>(stack.size());
  for (const auto& [id, value] : m._props)
    if (id.key == "root") {
      stack.push_back(id.node);
      visited.mark_unseen(id.node, visit_marks::root_pending);
    }
  std::sort(stack.begin(), stack.begin() + n, std::greater<>());
  std::sort(stack.begin() + n, stack.end(), std::greater<>());

  std::vector<node_id> nbrs;
  while (!stack.empty()) {
    const node_id v = stack.back();
    stack.pop_back();
    const visit_marks::mark seen = visited.mark_unseen(v, visit_marks::processed);
    bool written = false;
    if (seen != visit_marks::unseen) {
      if (seen == visit_marks::processed) continue;
      visited.set(v, visit_marks::processed);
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
      const visit_marks::mark seen_w = visited.get(*w);
      if (seen_w == visit_marks::unseen) {
        stack.push_back(*w);
      } else if (seen_w == visit_marks::processed) {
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
