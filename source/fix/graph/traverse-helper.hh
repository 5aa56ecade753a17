// The searches' shared toolkit (private to the graph algorithms and their
// tests): the distance walk from the current node, the best-candidate
// record, the connected-edge test and the annotation rankers.
//
// Distances are node steps along the graph. The walk is breadth-first:
// a vertex keeps the distance of the first route found with the fewest
// edges, not the shortest one. The two ends of the current edge carry
// negative distances (the magnitude is the distance) so that nodes of that
// edge are measured from the current node directly.
//
// Ranks: smaller is better, 1024 is no candidate; the record starts at
// 1023 so such a candidate is never taken. One per search, on the
// caller's thread, under the caller's read lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"

namespace tulk {

inline constexpr std::uint32_t no_rank = 1024;

class traverse_helper {
 public:
  traverse_helper(const edge_model::view& model, const node_attr& cur_point);
  // Writes the collected trace lines.
  ~traverse_helper();
  traverse_helper(const traverse_helper&) = delete;
  traverse_helper& operator=(const traverse_helper&) = delete;

  // Fills distmap and the current root id from the current node; once.
  void set_current(node_id cur);
  // Offers a candidate whose rank is not above the best rank: one trace
  // line, then the lower rank, or at equal rank the smaller distance wins
  // (the earlier on a tie).
  void update_prio(node_id n, std::uint32_t prio, double dist);

  // Whether both ends of an edge were reached, with the graph distance of
  // its node k once that holds.
  class cond_conn {
   public:
    explicit cond_conn(const traverse_helper& h) : _h(h) {}
    bool test_edge(const edge_model::edge& e);
    double distance(const edge_model::edge& e, std::size_t k) const;

   private:
    const traverse_helper& _h;
    const double* _left = nullptr;
    const double* _right = nullptr;
  };

  // The trace lines so far (written when the helper ends).
  const std::string& trace() const noexcept { return _trace; }

  const edge_model::view model;
  const node_attr current_point;
  node_id best = 0;
  std::uint32_t best_prio = 1023;
  double best_dist = 0.0;
  node_id current_root = 0;
  std::unordered_map<node_id, double> distmap;

 private:
  std::string _trace;
};

// Ranks one annotation: an open error A, a deferred error or an end state
// other than "end" on a node without an "error" annotation B, anything
// else no_rank.
class pred_defer_err {
 public:
  pred_defer_err(const edge_model::view& model, std::uint32_t a, std::uint32_t b) : _model(model), _a(a), _b(b) {}
  std::uint32_t operator()(const prop_id& id, std::string_view value) const;

 private:
  const edge_model::view& _model;
  std::uint32_t _a, _b;
};

}  // namespace tulk
