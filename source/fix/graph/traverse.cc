// The distance walk, the best-candidate record and the annotation rankers.
#include <cmath>
#include <cstdio>
#include <deque>
#include <unordered_set>
#include <utility>

#include "corelib/invariant.hh"
#include "fix/graph/traverse-helper.hh"

namespace tulk {

traverse_helper::traverse_helper(const edge_model::view& m, const node_attr& cur_point)
    : model(m), current_point(cur_point) {}

traverse_helper::~traverse_helper() {
  if (!_trace.empty()) std::fwrite(_trace.data(), 1, _trace.size(), stderr);
}

// An edge position is held in 1/128 node steps. With p.vertex 384 on an edge of 5 points, pos is
// 3, so the left end starts at -3 and the right end at -1.
void traverse_helper::set_current(node_id cur) {
  TULK_INVARIANT(distmap.empty());
  const edge_model::position p = model._nodes.at(cur);
  std::deque<std::pair<node_id, double>> todo;
  if (p.edge != 0) {
    const edge_model::edge& e = model._edges.at(p.edge);
    current_root = e.root;
    const double pos = p.vertex / 128.0;
    todo.emplace_back(e.left, -pos);
    todo.emplace_back(e.right, -(static_cast<double>(e.points.size() - 1) - pos));
  } else {
    TULK_INVARIANT(p.vertex != 0);
    current_root = model._vertices.at(p.vertex).root;
    todo.emplace_back(p.vertex, +0.0);
  }
  TULK_INVARIANT(!todo.empty());
  std::unordered_set<std::uint32_t> crossed;
  while (!todo.empty()) {
    const auto [v, d] = todo.front();
    todo.pop_front();
    // The first arrival stays. Both ends of the current edge are queued before anything else, so a
    // longer way round cannot replace their negative distances.
    if (!distmap.try_emplace(v, d).second) continue;
    for (const auto& [eid, right] : model._vertices.at(v).edges) {
      if (!crossed.insert(eid).second) continue;
      const edge_model::edge& e = model._edges.at(eid);
      // The sign is dropped past the starting ends: from -3 over an edge of 5 points the next
      // vertex gets 3 + 4 = 7.
      todo.emplace_back(right ? e.left : e.right, std::abs(d) + static_cast<double>(e.points.size() - 1));
    }
  }
}

void traverse_helper::update_prio(node_id n, std::uint32_t prio, double dist) {
  TULK_INVARIANT(prio <= best_prio);
  // %lf of a huge distance runs to hundreds of digits: size it first.
  const auto id = static_cast<std::uint32_t>(n);
  // This call only measures. The second one also writes a terminating NUL, hence the extra byte,
  // which pop_back then removes.
  const int len = std::snprintf(nullptr, 0, "%u %lf @%u\n", prio, dist, id);
  if (len > 0) {
    const std::size_t at = _trace.size();
    _trace.resize(at + static_cast<std::size_t>(len) + 1);
    std::snprintf(_trace.data() + at, static_cast<std::size_t>(len) + 1, "%u %lf @%u\n", prio, dist, id);
    _trace.pop_back();
  }
  if (prio < best_prio) {
    best = n;
    best_prio = prio;
    best_dist = dist;
  } else if (dist < best_dist) {
    best = n;
    best_dist = dist;
  }
}

// Must return true before distance() is called for the same edge. The pointers are cleared first,
// so after a failed test the invariant there trips instead of using an earlier edge's ends. They
// point into distmap and hold while its entries stay.
bool traverse_helper::cond_conn::test_edge(const edge_model::edge& e) {
  _left = _right = nullptr;
  const auto l = _h.distmap.find(e.left);
  if (l == _h.distmap.end()) return false;
  _left = &l->second;
  const auto r = _h.distmap.find(e.right);
  if (r == _h.distmap.end()) return false;
  _right = &r->second;
  return true;
}

double traverse_helper::cond_conn::distance(const edge_model::edge& e, std::size_t k) const {
  TULK_INVARIANT(_left && _right);
  const double dl = *_left, dr = *_right, kk = static_cast<double>(k);
  // Both ends negative: the current edge (or one joining the same two
  // vertices), measured from the current node itself.
  if (dl < 0 && dr < 0) return std::abs(std::abs(dl) - kk);
  // Other edges are interpolated between their ends: with 7 and 3 on 5 points, node 1 is at 7 + 1
  // * (3 - 7) / 4 = 6. A current node exactly on an end gives -0.0, which is not below zero, and
  // this line still yields the right step count.
  return std::abs(dl) + kk * (std::abs(dr) - std::abs(dl)) / static_cast<double>(e.points.size() - 1);
}

std::uint32_t pred_defer_err::operator()(const prop_id& id, std::string_view value) const {
  // A node that also has an "error" annotation is left to the rank of that one. A state of "end"
  // falls through to the next test and gets no_rank.
  if (id.key == "state" && value != "end") return _model._props.contains({id.node, "error"}) ? no_rank : _b;
  if (id.key != "error") return no_rank;
  if (value.empty()) return _a;
  if (value == "deferred") return _b;
  return no_rank;
}

}  // namespace tulk
