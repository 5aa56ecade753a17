/*
 * Translates between positions, node ids and anchors by looking each up in one model view. Both
 * fix_pos overloads reduce their input to a node id and let locate_node find its place, while
 * anchor_of and node_at go the other way.
 */
#include "fix/fix-pos.hh"

#include <stdexcept>

namespace tulk::fix {

Position locate_node(const Position& p, node_id n, const edge_model::view& v) {
  // Fallback for every failed lookup: p's point without a graph place.
  const Position off{0, p.x, p.y, p.z, 1};
  const auto it = v._nodes.find(n);
  if (it == v._nodes.end() || it->second.null()) return off;
  const auto gp = it->second;
  if (gp.edge != 0) {
    const auto e = v._edges.find(gp.edge);
    // The index is checked against this edge's points before it is used below.
    if (e == v._edges.end() || gp.index() >= e->second.points.size()) return off;
    return Position::at(gp, e->second.points[gp.index()]);
  }
  const auto vx = v._vertices.find(gp.vertex);
  if (vx == v._vertices.end()) return off;
  return Position::at(gp, vx->second.attr);
}

Position fix_pos(const Position& p, FixPos f, const edge_model::view& v, node_id first) {
  node_id n = 0;
  switch (f.kind) {
    case FixPos::fix_keep:
      return p;
    case FixPos::fix_new_node:
      // Value 2 with first 100 names node 102.
      n = f.value + first;
      break;
    case FixPos::fix_node:
      n = f.value;
      break;
    default:
      return {};
  }
  // Zero is no node, so the result is empty and p's point is dropped too.
  if (n == 0) return {};
  return locate_node(p, n, v);
}

Position fix_pos(const Position& p, const anchor_id& a, const edge_model::view& v) {
  // A second node means a place between nodes, which no single node can locate.
  if (a.link.node == 0 || a.link.node2 != 0) return p;
  return locate_node(p, a.link.node, v);
}

anchor_id anchor_of(const edge_model& m, const Position& p, const edge_model::view& v) {
  if (!p.flags || p.position == 0) return {};
  const auto gp = p.graph_pos();
  // Edge 0 marks a vertex position, so the id is sought in the matching table.
  if (gp.edge == 0 ? !v._vertices.contains(gp.vertex) : !v._edges.contains(gp.edge)) return {};
  try {
    return m.to_anchor(gp);
  } catch (const std::out_of_range&) {
    return {};
  }
}

node_id node_at(const Position& p, const edge_model::view& v) {
  const auto gp = p.graph_pos();
  if (gp.edge == 0) return gp.vertex;
  const auto e = v._edges.find(gp.edge);
  if (e == v._edges.end() || gp.index() >= e->second.nodes.size()) return 0;
  return e->second.nodes[gp.index()];
}

}  // namespace tulk::fix
