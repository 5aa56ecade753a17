// The passes the proofreading searches are made of (private to them): one
// pass offers every candidate of one kind within one reach to the
// traverse_helper, with one rank (work) or a ranker (annotations).
//
// Reach: connected (vertices in distmap, edges whose both ends are, graph
// distance), or by root id: the current neuron, any rooted neuron, or
// structures without root, the last two with the raised restriction;
// these measure Euclidean distance from the current point.
//
// `accept` (node id, point) can refuse a candidate before it is offered
// (the block filter of the six-argument next-node search).
#pragma once

#include <cmath>
#include <cstdint>

#include "corelib/invariant.hh"
#include "fix/graph/traverse-helper.hh"

namespace tulk::search_PRIV {

enum class reach { connected, same_root, rooted, unrooted };

inline bool open_end(const edge_model::view& m, node_id id, const edge_model::vertex& v) {
  return v.edges.size() < 2 && !m._props.contains({id, "state"});
}

inline bool is_open_error(const prop_id& id, std::string_view value) { return id.key == "error" && value.empty(); }

// Frontier indices of an edge: where examined and unexamined nodes meet,
// or an unexamined end; an index may come twice.
template <class F>
void for_each_frontier(const edge_model::edge& e, F&& f) {
  const std::size_t n = e.points.size();
  auto done = [&](std::size_t i) { return e.points[i].examined(); };
  for (std::size_t i = 0; i < n; ++i) {
    if (done(i)) continue;
    if (i == 0) f(std::size_t{0});
    else if (done(i - 1)) f(i - 1);
    else if (i == n - 1) f(i);
    else if (done(i + 1)) f(i + 1);
  }
}

// Scope and distance of candidates within one reach.
class pass_scope {
 public:
  pass_scope(const traverse_helper& h, reach r) : _h(h), _r(r), _conn(h) {}

  bool vertex_in(node_id id, const edge_model::vertex& v) const {
    return _r == reach::connected ? _h.distmap.contains(id) : holder_in(v);
  }
  double vertex_dist(node_id id, const edge_model::vertex& v) const {
    return _r == reach::connected ? std::abs(_h.distmap.at(id)) : _h.current_point.dist_to(v.attr);
  }
  bool edge_in(const edge_model::edge& e) { return _r == reach::connected ? _conn.test_edge(e) : holder_in(e); }
  // After edge_in(e) held.
  double node_dist(const edge_model::edge& e, std::size_t k) const {
    return _r == reach::connected ? _conn.distance(e, k) : _h.current_point.dist_to(e.points[k]);
  }

 private:
  template <class Rec>
  bool holder_in(const Rec& rec) const {
    const bool raised_ok = !_h.model._raised || rec.raised;
    switch (_r) {
      case reach::same_root: return rec.root == _h.current_root;
      case reach::rooted: return rec.root != 0 && raised_ok;
      case reach::unrooted: return rec.root == 0 && raised_ok;
      case reach::connected: break;
    }
    return false;
  }

  const traverse_helper& _h;
  reach _r;
  traverse_helper::cond_conn _conn;
};

// Open ends (vertices first) and frontier nodes, all at one rank.
template <class Accept>
void offer_work(traverse_helper& h, reach r, std::uint32_t rank, Accept&& accept) {
  pass_scope scope(h, r);
  for (const auto& [id, v] : h.model._vertices)
    if (open_end(h.model, id, v) && scope.vertex_in(id, v) && accept(id, v.attr))
      h.update_prio(id, rank, scope.vertex_dist(id, v));
  for (const auto& entry : h.model._edges) {
    const edge_model::edge& e = entry.second;  // a plain name: lambdas capture it
    if (!scope.edge_in(e)) continue;
    for_each_frontier(e, [&](std::size_t k) {
      if (accept(e.nodes[k], e.points[k])) h.update_prio(e.nodes[k], rank, scope.node_dist(e, k));
    });
  }
}

// Annotations in table order, keys beginning with "." skipped, each ranked
// by rank (prop id, value); one above the best rank is not offered.
template <class Rank, class Accept>
void offer_annotations(traverse_helper& h, reach r, Rank&& rank, Accept&& accept) {
  pass_scope scope(h, r);
  for (const auto& [pid, value] : h.model._props) {
    if (pid.key.starts_with('.')) continue;
    const auto at = h.model._nodes.find(pid.node);
    if (at == h.model._nodes.end()) continue;
    const edge_model::position pos = at->second;
    if (pos.edge != 0) {
      const edge_model::edge& e = h.model._edges.at(pos.edge);
      if (!scope.edge_in(e)) continue;
      const std::uint32_t rk = rank(pid, value);
      const std::size_t k = pos.index();
      if (rk > h.best_prio || !accept(e.nodes.at(k), e.points.at(k))) continue;
      h.update_prio(e.nodes[k], rk, scope.node_dist(e, k));
    } else {
      TULK_INVARIANT(pos.vertex != 0);
      const edge_model::vertex& v = h.model._vertices.at(pos.vertex);
      if (!scope.vertex_in(pos.vertex, v)) continue;
      const std::uint32_t rk = rank(pid, value);
      if (rk > h.best_prio || !accept(pos.vertex, v.attr)) continue;
      h.update_prio(pos.vertex, rk, scope.vertex_dist(pos.vertex, v));
    }
  }
}

inline constexpr auto accept_all = [](node_id, const node_attr&) { return true; };

}  // namespace tulk::search_PRIV
