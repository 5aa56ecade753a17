// The next-error search: the annotation to visit next.
#include "fix/graph/graph-search.hh"
#include "fix/graph/search-passes.hh"

namespace tulk {

// Widens the reach pass by pass, a lower rank winning. A later pass runs only while its smaller
// rank can still tie or beat best_prio: a best of 3 lets the rooted pass (2, 5) run but skips the
// unrooted one (6, 7).
node_id find_next_error(const edge_model::view& m, node_id cur, const node_attr& cur_point) {
  using namespace search_PRIV;
  traverse_helper h(m, cur_point);
  if (cur != 0) h.set_current(cur);
  if (!h.distmap.empty()) {
    offer_annotations(h, reach::connected, pred_defer_err(m, 0, 3), accept_all);
    if (h.current_root != 0 && h.best_prio != 0)
      offer_annotations(h, reach::same_root, pred_defer_err(m, 1, 4), accept_all);
  }
  if (h.best_prio >= 2) offer_annotations(h, reach::rooted, pred_defer_err(m, 2, 5), accept_all);
  if (h.best_prio >= 6) offer_annotations(h, reach::unrooted, pred_defer_err(m, 6, 7), accept_all);
  return h.best;
}

}  // namespace tulk
