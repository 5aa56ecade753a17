// Fixes count the commit's new nodes the way the model numbers them: an
// end link naming a node reuses that node, any other end is a new node.
#include "fix/tracing-deltas.hh"

#include <algorithm>

namespace tulk::fix {

namespace {

bool names_node(const link_id& l) { return l.node != 0 && l.node2 == 0; }

std::uint32_t count(const delta<add_edge_>& p) { return static_cast<std::uint32_t>(p.nodes.size()); }

// The path's last node as a new node of the commit.
std::uint32_t last_new(const delta<add_edge_>& p) { return count(p) - (names_node(p.left) ? 2 : 1); }

}  // namespace

path_fixes extend_fixes(const delta<add_edge_>& path) {
  const FixPos cur = names_node(path.right) ? FixPos{FixPos::fix_node, path.right.node}
                                            : FixPos{FixPos::fix_new_node, last_new(path)};
  return {cur, {FixPos::fix_clear, 0}};
}

path_fixes branch_fixes(const delta<add_edge_>& path) {
  const FixPos cur = names_node(path.left) ? FixPos{FixPos::fix_node, path.left.node} : FixPos{FixPos::fix_new_node, 0};
  return {cur, {FixPos::fix_clear, 0}};
}

path_fixes attach_fixes(const delta<add_edge_>& path) {
  const FixPos cur = names_node(path.left) ? FixPos{FixPos::fix_node, path.left.node} : FixPos{FixPos::fix_new_node, 0};
  const FixPos tgt = names_node(path.right) ? FixPos{FixPos::fix_node, path.right.node}
                                            : FixPos{FixPos::fix_new_node, last_new(path)};
  return {cur, tgt};
}

bool path_attachable(const delta<add_edge_>& path) {
  return path.nodes.size() >= 2 && (path.right.node != 0 || path.right.node2 != 0);
}

std::string attach_root_text(const link_id& right) {
  std::string t = "root=attach@";
  if (right.node == 0) return t + std::to_string(right.node2);
  t += std::to_string(right.node);
  if (right.node2 != 0) t += "-" + std::to_string(right.node2);
  return t;
}

delta<add_patch_> attach_delta(const delta<add_edge_>& path, std::int32_t type) {
  // Negative types read as unsigned, as node_attr reads them: 31.
  const misc_attr t = std::min<misc_attr>(static_cast<misc_attr>(type), 31);
  delta<add_patch_> d;
  if (path.left.node != 0) d.links.emplace_back(1, path.left);
  const auto n = count(path);
  d.nodes.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    node_attr a = path.nodes[i];
    a.misc = (a.misc & ~misc_type_mask) | t;
    d.nodes.emplace_back(a, i);
  }
  d.props.emplace_back(n, attach_root_text(path.right));
  return d;
}

delta<add_prop_> end_state_delta(node_id n, const Position& cur, std::string_view state) {
  return {{n, 0}, node_attr({cur.x, cur.y, cur.z}, cur.flags), "state=" + std::string(state)};
}

std::array<double, 2> connect_window(const std::array<double, 2>& range, double lo, double hi) {
  return {range[0] + (range[1] - range[0]) * lo, range[1] + (range[1] - range[0]) * (hi - 1)};
}

}  // namespace tulk::fix
