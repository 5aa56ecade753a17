/*
 * Builds the text and the delta that put one property on a node, and gathers the unexamined nodes
 * of an edge stretch or a node selection, reading the model only through the caller's view.
 */
#include "fix/annotation-deltas.hh"

namespace tulk::fix {

std::string keyed_text(std::string_view key, std::string_view value) {
  std::string t(key);
  if (!value.empty()) {
    t += '=';
    t += value;
  }
  return t;
}

delta<add_prop_> target_prop_delta(node_id n, const Position& tgt, std::string text) {
  return {{n, 0}, node_attr({tgt.x, tgt.y, tgt.z}, tgt.flags), std::move(text)};
}

examine_list examine_stretch(const edge_model::view& v, const sub_edge& se) {
  examine_list l;
  const auto e = v._edges.find(se.edge);
  if (se.edge == 0 || e == v._edges.end()) return l;
  const auto& nodes = e->second.nodes;
  const auto& points = e->second.points;
  if (se.cur_index >= nodes.size() || se.tgt_index >= nodes.size()) return l;
  const bool up = se.cur_index <= se.tgt_index;
  // The test against tgt_index comes before the step, so a downward walk ending at 0 never takes
  // the unsigned index below it: 3 to 0 visits 3, 2, 1, 0.
  for (std::uint32_t i = se.cur_index;; i = up ? i + 1 : i - 1) {
    if (!points[i].examined()) l.nodes.push_back(nodes[i]);
    if (i == se.tgt_index) break;
  }
  l.target = nodes[se.tgt_index];
  return l;
}

examine_list examine_selection(const edge_model::view& v, const std::vector<std::pair<node_id, node_attr>>& sel) {
  examine_list l;
  for (const auto& [n, a] : sel)
    if (!a.examined() && v._nodes.contains(n)) l.nodes.push_back(n);
  return l;
}

}  // namespace tulk::fix
