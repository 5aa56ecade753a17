// Loading of the small deltas: add_edge_, add_prop_ and chg_prop_, and the
// helpers every loader shares.
#include <cstdint>
#include <string>
#include <utility>

#include "corelib/delta-norm.hh"
#include "corelib/print.hh"
#include "fix/graph/load-priv.hh"

namespace tulk::edge_model_load_PRIV {

// Requires strictly ascending (node, key) pairs and checks each against its predecessor, so an
// unsorted or repeated pair fails: (5, "a") twice is rejected. Nothing here undoes the removals
// passed on before a failing entry.
bool stage_prop_removals(PRIV& p, const std::vector<std::pair<node_id, std::string>>& props) {
  for (std::size_t k = 0; k < props.size(); ++k) {
    const auto& [node, key] = props[k];
    // Checking only the first entry for 0 is enough, since the ascending order keeps 0 out of the
    // later ones.
    if (k == 0 && node == 0) return false;
    if (k > 0) {
      const auto& [prev, prev_key] = props[k - 1];
      if (node < prev) return false;
      if (node == prev && compare_prop_keys(prev_key, key) >= 0) return false;
    }
    if (!valid_prop_text(key)) return false;
    if (!p.del_prop(prop_id{node, key})) return false;
  }
  return true;
}

node_id make_vertex(PRIV& p, node_id n) {
  const edge_model::position pos = p.get_position(n);
  if (pos.edge == 0) return pos.vertex;  // a vertex, or 0 for an unknown node
  // A split needs an interior index of a readable edge.
  const edge_model::edge* e = p.get_edge(pos.edge);
  const std::uint32_t i = pos.index();
  // The first and last nodes are ends and cannot be split off; the node comparison rejects a
  // position that does not match the edge.
  if (!e || i == 0 || i + 1 >= e->nodes.size() || e->nodes[i] != n) return 0;
  return p.gen_vert_split(pos.edge, i);
}

}  // namespace tulk::edge_model_load_PRIV

namespace tulk {

using namespace edge_model_load_PRIV;

template <>
bool edge_model::load<add_edge_>(node_id first, delta<add_edge_>&& d) {
  PRIV& p = PRIV::of(*this);
  const std::size_t n = d.nodes.size();
  if (n < 2) return false;
  print(1, "apply chk0");
  if (!normal_form(d.left)) return false;
  print(1, "apply chk1");
  if (!normal_form(d.right)) return false;
  print(1, "apply chk2");
  // New nodes: the inner ones and each end without a link.
  const std::uint64_t fresh = (n - 2) + (d.left.node == 0) + (d.right.node == 0);
  if (!new_ids_fit(first, fresh)) return false;
  const node_id start = p.gen_vert(d.left, first, d.nodes.front());
  if (start == 0) return false;
  print(1, "apply chk3");
  // Path index k gets id base + k. With first 10 and four nodes, a new left end takes 10 and the
  // inner nodes 11 and 12; a linked one makes base 9 and the inner nodes 10 and 11.
  const std::uint64_t base = std::uint64_t{first} - (start != first ? 1 : 0);
  // Not covered by new_ids_fit: a linked right end needs no new id, yet its index is still
  // numbered. With first 0 and two linked ends, base wraps and base + 1 comes back to 0, which
  // passes.
  if (base + n - 1 > UINT32_MAX) return false;
  const node_id end = p.gen_vert(d.right, static_cast<std::uint32_t>(base + n - 1), d.nodes.back());
  if (end == 0) return false;
  print(1, "apply chk4");
  // Both ends on one vertex: only a two-node path (skipped) is an edge.
  if (start == end && n > 2) return false;
  return p.gen_edge(start, end, std::move(d.nodes), static_cast<std::uint32_t>(base));
}

template <>
bool edge_model::load<add_prop_>(node_id first, delta<add_prop_>&& d) {
  PRIV& p = PRIV::of(*this);
  if (!normal_form(d.link)) return false;
  const auto [key, value] = split_prop(d.prop);
  if (key.empty()) return false;
  node_id node;
  if (d.link.node == 0) {
    if (first == 0 || !p.add_node(first, position::of_vertex(first)) || !p.add_vert(first, {d.node, {}}))
      return false;
    node = first;
  } else {
    if (d.link.node2 != 0) return false;
    // try_merge keeps a vertex with two edges only if it has a root, so a root prop needs a
    // vertex; other props can stay on an inner node.
    if (key == PRIV::ROOT_KEY)
      node = make_vertex(p, d.link.node);
    else
      node = p.get_position(d.link.node).null() ? node_id{0} : d.link.node;
    if (node == 0) return false;
  }
  return p.stage_prop_add(prop_id{node, std::string(key)}, std::string(value));
}

template <>
bool edge_model::load<chg_prop_>(node_id, delta<chg_prop_>&& d) {
  PRIV& p = PRIV::of(*this);
  // A change creates no node, so the id must already have a position.
  if (d.node == 0 || p.get_position(d.node).null()) return false;
  const auto [key, value] = split_prop(d.prop);
  if (key.empty()) return false;
  return p.stage_prop_chg(prop_id{d.node, std::string(key)}, std::string(value));
}

}  // namespace tulk
