// Seed selection and the next-node searches of proofreading.
#include <cstdlib>
#include <vector>

#include "corelib/print.hh"
#include "fix/graph/graph-search.hh"
#include "fix/graph/search-passes.hh"

namespace tulk {

namespace {

using namespace search_PRIV;

// ±40 world units around an open error, bounds included.
constexpr std::int32_t seed_reach = 40960;

// Tests each axis by itself, so the reach is a cube around c, not a sphere: a difference of 40960
// on all three axes passes, 40961 on one fails. The subtraction is done in 64 bits because two
// far-apart coordinates could overflow 32.
bool near(const node_attr& c, const node_attr& p) {
  for (std::size_t i = 0; i < 3; ++i) {
    const std::int64_t d = std::int64_t{p.ipos[i]} - c.ipos[i];
    if (d < -seed_reach || d > seed_reach) return false;
  }
  return true;
}

// The point of a node, or null when the node or its holder is gone; the
// holder's raised flag beside it.
struct placed {
  const node_attr* point = nullptr;
  bool raised = false;
};

// Reads the committed tables, not the staging overlays. The returned pointer leads into the
// holder's own record and must not outlive it.
placed place_of(const edge_model::view& m, node_id n) {
  const auto at = m._nodes.find(n);
  if (at == m._nodes.end()) return {};
  const edge_model::position p = at->second;
  if (p.edge != 0) {
    const edge_model::edge& e = m._edges.at(p.edge);
    return {&e.points.at(p.index()), e.raised};
  }
  const edge_model::vertex& v = m._vertices.at(p.vertex);
  return {&v.attr, v.raised};
}

// Work left around c: an unexamined node of any edge or an open end.
bool work_near(const edge_model::view& m, const node_attr& c) {
  for (const auto& [eid, e] : m._edges)
    for (const node_attr& p : e.points)
      if (!p.examined() && near(c, p)) return true;
  for (const auto& [id, v] : m._vertices)
    if (open_end(m, id, v) && near(c, v.attr)) return true;
  return false;
}

// An open error drawn by seed when nothing around it waits; 0 otherwise.
node_id draw_error(const edge_model::view& m, std::uint64_t seed) {
  std::vector<std::pair<node_id, const node_attr*>> errors;
  for (const auto& [pid, value] : m._props) {
    if (!is_open_error(pid, value)) continue;
    const placed at = place_of(m, pid.node);
    if (at.point && (!m._raised || at.raised)) errors.emplace_back(pid.node, at.point);
  }
  if (errors.empty()) return 0;
  // The pick depends only on the seed and the table order: with 5 errors, seed 12 takes index 2.
  const auto& [c, point] = errors[seed % errors.size()];
  // One error is drawn and no second one is tried: if work waits around it, the result is 0 and
  // the caller falls back to its other candidates. That check ignores the raised restriction.
  return work_near(m, *point) ? node_id{0} : c;
}

// Block filter: strictly inside the box shrunk by 6, not skipped.
struct in_block {
  const std::unordered_set<node_id>& skipped;
  const std::array<double, 6>& box;
  bool operator()(node_id n, const node_attr& p) const {
    for (int i = 0; i < 3; ++i) {
      const double c = p.coord(i);
      // The first three numbers of the box are its lower bounds, the last three its upper ones. A
      // side from 0 to 100 admits 6 < c < 94, so 6 itself is refused, and a side of 12 or less
      // admits nothing.
      if (!(box[static_cast<std::size_t>(i)] + 6 < c && c < box[static_cast<std::size_t>(i) + 3] - 6)) return false;
    }
    return !skipped.contains(n);
  }
};

}  // namespace

node_id get_seed_pos_random(const edge_model::view& m, bool errors_first, std::uint64_t seed) {
  if (errors_first) {
    if (const node_id c = draw_error(m, seed)) return c;
  }
  std::vector<node_id> cands;
  for (const auto& [eid, e] : m._edges) {
    if (m._raised && !e.raised) continue;
    // An edge gives at most one candidate, its first unexamined node, so a long untouched edge
    // weighs no more than a short one. The break also ends the scan when that node has id 0, and
    // the edge then gives none.
    for (std::size_t i = 0; i < e.points.size(); ++i)
      if (!e.points[i].examined()) {
        if (e.nodes[i] != 0) cands.push_back(e.nodes[i]);
        break;
      }
  }
  // An open end that is also the first unexamined node of its edge is already in the list; it then
  // stands there twice and is twice as likely to be drawn.
  for (const auto& [id, v] : m._vertices)
    if ((!m._raised || v.raised) && open_end(m, id, v)) cands.push_back(id);
  if (cands.empty()) return 0;
  const node_id c = cands[seed % cands.size()];
  print(2, "random seed ", static_cast<std::uint32_t>(c), "/", cands.size());
  return c;
}

node_id find_next_node(const edge_model::view& m, node_id cur, const node_attr& cur_point) {
  traverse_helper h(m, cur_point);
  if (cur != 0) h.set_current(cur);
  // With a current root of 0 the same_root test would match every structure without a root, and
  // without the raised restriction, so that pass needs mine and not just conn.
  const bool conn = !h.distmap.empty(), mine = conn && h.current_root != 0;
  if (conn) offer_work(h, reach::connected, 0, accept_all);
  if (mine && h.best_prio >= 2) offer_work(h, reach::same_root, 2, accept_all);
  if (h.best_prio >= 4) offer_work(h, reach::rooted, 4, accept_all);
  if (h.best_prio >= 6) offer_work(h, reach::unrooted, 6, accept_all);
  if (conn && h.best_prio >= 7) offer_annotations(h, reach::connected, pred_defer_err(m, 1, 7), accept_all);
  if (mine && h.best_prio >= 8) offer_annotations(h, reach::same_root, pred_defer_err(m, 3, 8), accept_all);
  if (h.best_prio >= 9) offer_annotations(h, reach::rooted, pred_defer_err(m, 5, 9), accept_all);
  if (h.best_prio >= 10) offer_annotations(h, reach::unrooted, pred_defer_err(m, 7, 10), accept_all);
  return h.best;
}

// Open errors within a rooted reach (0 to 2) go before work there (3 to 5); unrooted errors (6)
// and unrooted work (7) come last. Each gate is the rank of its own pass, so connected work found
// at 3 ends the search, while without include_errors only ranks 3, 4, 5 and 7 are tried.
node_id find_next_node(const edge_model::view& m, node_id cur, const node_attr& cur_point, bool include_errors,
                       const std::unordered_set<node_id>& skipped, const std::array<double, 6>& box) {
  traverse_helper h(m, cur_point);
  if (cur != 0) h.set_current(cur);
  const bool conn = !h.distmap.empty(), mine = conn && h.current_root != 0;
  const in_block ok{skipped, box};
  auto errors = [&](reach r, std::uint32_t rank) {
    offer_annotations(
        h, r, [rank](const prop_id& id, std::string_view v) { return is_open_error(id, v) ? rank : no_rank; }, ok);
  };
  if (include_errors && conn) errors(reach::connected, 0);
  if (include_errors && mine && h.best_prio >= 1) errors(reach::same_root, 1);
  if (include_errors && h.best_prio >= 2) errors(reach::rooted, 2);
  if (conn && h.best_prio >= 3) offer_work(h, reach::connected, 3, ok);
  if (mine && h.best_prio >= 4) offer_work(h, reach::same_root, 4, ok);
  if (h.best_prio >= 5) offer_work(h, reach::rooted, 5, ok);
  if (include_errors && h.best_prio >= 6) errors(reach::unrooted, 6);
  if (h.best_prio >= 7) offer_work(h, reach::unrooted, 7, ok);
  return h.best;
}

}  // namespace tulk
