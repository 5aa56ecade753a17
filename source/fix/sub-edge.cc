/*
 * Finds the edge that two positions have in common and the node index of each on it. Three cases
 * are handled in turn: both on an edge, one on an edge and one at a vertex, and both at vertices.
 * The model view is searched for the edge in each case, and the result keeps the order current,
 * target, so the first index may be the larger.
 */
#include "fix/sub-edge.hh"

#include <optional>

namespace tulk::fix {
namespace {

// The index of vertex n on edge e: 0 at its left end, N-1 at its right.
std::optional<std::uint32_t> vertex_index(const edge_model::edge& e, node_id n) {
  // The left end is tested first, so an edge with the same vertex at both ends gives 0.
  if (e.left == n) return 0;
  if (e.right == n) return static_cast<std::uint32_t>(e.nodes.size() - 1);
  return std::nullopt;
}

bool on_graph(const Position& p) { return p.flags != 0 && p.position != 0; }

}  // namespace

sub_edge get_sub_edge(const Position& cur, const Position& tgt, const edge_model::view& v) {
  if (!on_graph(cur) || !on_graph(tgt)) return {};
  const auto c = cur.graph_pos();
  const auto t = tgt.graph_pos();
  if (c.edge != 0 && t.edge != 0) {
    if (c.edge != t.edge || !v._edges.contains(c.edge)) return {};
    return {c.edge, c.index(), t.index()};
  }
  if (c.edge != 0 || t.edge != 0) {
    // One on an edge, the other a vertex that must be one of its ends.
    const auto on = c.edge != 0 ? c : t;
    const node_id vx = c.edge != 0 ? t.vertex : c.vertex;
    const auto e = v._edges.find(on.edge);
    if (e == v._edges.end()) return {};
    const auto k = vertex_index(e->second, vx);
    if (!k) return {};
    return c.edge != 0 ? sub_edge{on.edge, on.index(), *k} : sub_edge{on.edge, *k, on.index()};
  }
  const auto a = v._vertices.find(c.vertex);
  const auto b = v._vertices.find(t.vertex);
  if (a == v._vertices.end() || b == v._vertices.end()) return {};
  std::uint32_t shared = 0;
  std::size_t pairs = 0;
  for (const auto& ea : a->second.edges)
    for (const auto& eb : b->second.edges)
      if (ea.first == eb.first) {
        // With edges {4,7} and {7,9} one pair matches and shared is 7; with {4,7} on both sides
        // there are two pairs and the choice would be ambiguous.
        ++pairs;
        shared = ea.first;
      }
  if (pairs != 1 || shared == 0) return {};
  const auto e = v._edges.find(shared);
  if (e == v._edges.end()) return {};
  const auto ka = vertex_index(e->second, c.vertex);
  const auto kb = vertex_index(e->second, t.vertex);
  if (!ka || !kb) return {};
  return {shared, *ka, *kb};
}

}  // namespace tulk::fix
