// The raised rule: while some structure carries a "raise" mark, users of
// tier 2 and above may change only the raised structures.
#include "proofread/window-priv.hh"

namespace tulk::proofread {
namespace {

bool rule_free(const edge_model::view& v, int tier) { return !v._raised || static_cast<unsigned>(tier) < 2; }

// A node the model lacks counts as unmarked.
bool node_marked(const edge_model::view& v, node_id n) {
  const auto at = v._nodes.find(n);
  if (at == v._nodes.end()) return false;
  if (at->second.edge != 0) {
    const auto e = v._edges.find(at->second.edge);
    return e != v._edges.end() && e->second.raised;
  }
  const auto vx = v._vertices.find(n);
  return vx != v._vertices.end() && vx->second.raised;
}

}  // namespace

bool Window::PRIV::check_node_raised(const edge_model::view& v, int tier, node_id n) {
  return rule_free(v, tier) || (n != 0 && node_marked(v, n));
}

bool Window::PRIV::check_edge_raised(const edge_model::view& v, int tier, std::uint32_t edge) {
  if (rule_free(v, tier)) return true;
  const auto e = v._edges.find(edge);
  return e != v._edges.end() && e->second.raised;
}

bool Window::PRIV::check_extend_raised(const edge_model::view& v, int tier, const delta<add_edge_>& path) {
  if (rule_free(v, tier)) return true;
  for (const link_id& l : {path.left, path.right})
    if (l.node != 0 && node_marked(v, l.node)) return true;
  return false;
}

void Window::PRIV::commit_failed_msg(const submit_pair& r) {
  if (r.first == SubmitRes::Error && !r.second.empty()) critical_err("Error", r.second, {});
}

}  // namespace tulk::proofread
