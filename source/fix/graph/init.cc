// Staging a whole snapshot into an empty model. A snapshot that does not
// form a model is refused with 0 before anything asserts: empty edges,
// edges closing on themselves, node id 0, unnamed keys, props on nodes the
// snapshot lacks and roots that cannot become vertices.
#include <algorithm>
#include <string>
#include <utility>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk {

namespace {

using PRIV = edge_model::PRIV;

bool stage_vertex(PRIV& p, node_id n, const node_attr& a) {
  return n != 0 && p.add_node(n, edge_model::position::of_vertex(n)) && p.add_vert(n, {a, {}});
}

bool stage_edge(PRIV& p, model_state::edge&& e) {
  if (e.nodes.empty() || e.nodes.size() != e.points.size()) return false;
  if (std::find(e.nodes.begin(), e.nodes.end(), node_id(0)) != e.nodes.end()) return false;
  const node_id first = e.nodes.front(), last = e.nodes.back();
  if (e.nodes.size() == 1) return stage_vertex(p, first, e.points.front());
  if (first == last) return false;
  if (!p.get_vert(first) && !stage_vertex(p, first, e.points.front())) return false;
  if (!p.get_vert(last) && !stage_vertex(p, last, e.points.back())) return false;
  return p.gen_edge(first, last, std::move(e.points), std::move(e.nodes));
}

bool stage_prop(PRIV& p, node_id n, const std::string& text) {
  const auto [key, value] = split_prop(text);
  if (key.empty() || n == 0) return false;
  const edge_model::position pos = p.get_position(n);
  if (pos.null()) return false;
  if (key == PRIV::ROOT_KEY && pos.edge && !p.gen_vert_split(pos.edge, pos.index())) return false;
  return p.stage_prop_add({n, std::string(key)}, std::string(value));
}

}  // namespace

std::uint32_t edge_model::PRIV::init(std::streambuf& sb) {
  TULK_INVARIANT(_edges.empty());
  TULK_INVARIANT(_vertices.empty());
  TULK_INVARIANT(_props.empty());
  TULK_INVARIANT(_nodes.empty());
  model_state st;
  if (!st.load(sb)) report("model state file load err");
  std::size_t nodes = 0;
  for (const auto& e : st.edges) nodes += e.nodes.size();
  _nodes_d.reserve(nodes);
  _vertices_d.reserve(std::min(nodes, 2 * st.edges.size()));
  _edges_d.reserve(st.edges.size());
  for (auto& e : st.edges)
    if (!stage_edge(*this, std::move(e))) return 0;
  for (const auto& [n, text] : st.props)
    if (!stage_prop(*this, n, text)) return 0;
  for (auto& log : st.logs) {
    if (log.empty() || log.front() == '=') return 0;
    _logs_d.push_back(std::move(log));
  }
  return st.commit_num;
}

}  // namespace tulk
