/*
 * Works out, from a model under a read lock, which examined nodes are to be reset and which
 * annotations go with them, and returns both as a delta without changing the model. The choice
 * depends on the mode: nodes named by diff files, everything, or a default set of suspicious
 * places. One class collects candidates into sets, step by step, and at the end filters and sorts
 * them, so the result does not depend on hash order. The default mode also uses a spatial pass
 * that finds nodes lying close to a different edge.
 */
#include "vivev/reset-proofread.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corelib/packed-ids.hh"
#include "corelib/print.hh"
#include "vivev/diff-file.hh"

namespace tulk::vivev {

namespace {

using view = edge_model::view;

// Being noreturn, it lets callers use an iterator right after the failed-lookup check.
[[noreturn]] void inconsistent(node_id id) {
  throw reported_error(_printToString("model inconsistent: ", static_cast<std::uint32_t>(id)));
}

// Close approaches. Points are numbered in edge-table order, so sorting a
// gathered batch by number gives the order of a plain scan over all edges.
class approach_pass {
 public:
  // Keeps pointers into the view's edges, so the view must outlive the pass and stay unchanged.
  // Each point gets the next free number, and the grid, if used, lists these numbers by cell.
  approach_pass(const view& v, approach_search how) : _how(how) {
    _edges.reserve(v._edges.size());
    for (const auto& [id, e] : v._edges) {
      _edges.push_back({id, &e, static_cast<std::uint32_t>(_points.size())});
      for (std::uint32_t i = 0; i < e.points.size(); ++i) _points.push_back({_edges.size() - 1, i});
    }
    if (_how == approach_search::grid)
      for (std::uint32_t k = 0; k < _points.size(); ++k) _grid[cell_key(cell_of(point(k).ipos))].push_back(k);
  }

  // Takes the edges from the last to the first, and each from its last point down. Every point not
  // yet visited becomes the centre of a batch, and examine marks it and its unvisited neighbours,
  // so dense regions need few batches. Nodes are returned in the order they were found.
  std::vector<node_id> run() {
    std::vector<node_id> found;
    std::vector<std::pair<std::size_t, std::uint32_t>> stack;  // (edge ordinal, count)
    stack.reserve(_edges.size());
    for (std::size_t k = 0; k < _edges.size(); ++k)
      stack.emplace_back(k, static_cast<std::uint32_t>(_edges[k].e->points.size()));
    while (!stack.empty()) {
      auto& [k, count] = stack.back();
      const auto& e = *_edges[k].e;
      // Skips the visited tail. With count 5 and the nodes at 4 and 3 visited, j stops at 3, the
      // centre is points[2] and count becomes 2.
      std::uint32_t j = count;
      while (j > 0 && _visited.contains(e.nodes[j - 1])) --j;
      if (j == 0) {
        stack.pop_back();
        continue;
      }
      count = j - 1;
      gather(e.points[j - 1]);
      print("batch size: ", _batch.size(), " ", stack.size());
      examine(found);
    }
    return found;
  }

 private:
  struct edge_ref {
    std::uint32_t id;
    const edge_model::edge* e;
    std::uint32_t first;  // number of its first point
  };
  struct point_ref {
    std::size_t edge;  // ordinal in _edges
    std::uint32_t index;
  };
  // One point of a batch together with the segment to its successor on the same edge. Only inner
  // points are judged; the others serve as segments to measure against.
  struct record {
    std::uint32_t edge;
    node_id node;
    node_attr q, q2;
    double length;
    bool inner;
  };
  using cell = std::array<std::int64_t, 3>;

  // Positions have 1024 steps to the unit, so 64 units are 65536 and 60 are 61440. The margin of 4
  // units gives an inner point at the rim segment starts on its far side as well. A cell is as
  // wide as the reach, so one neighbour each way covers it.
  static constexpr std::int64_t reach = 65536;  // 64 units
  static constexpr std::int64_t inner_reach = 61440;  // 60 units
  static constexpr int cell_shift = 16;  // cells of 64 units

  const node_attr& point(std::uint32_t k) const {
    const auto& r = _points[k];
    return _edges[r.edge].e->points[r.index];
  }
  static cell cell_of(const std::array<std::int32_t, 3>& p, int shift = cell_shift) {
    // The shift rounds down for negative values too: -1 >> 16 is -1. A division would give 0 and
    // make the cell around zero twice as wide.
    return {std::int64_t{p[0]} >> shift, std::int64_t{p[1]} >> shift, std::int64_t{p[2]} >> shift};
  }
  // 2^(32 - shift) cells per axis cover the 32-bit range; offset by half
  // of that, with room for the neighbour past the top, 33 - shift bits each.
  static std::uint64_t cell_key(const cell& c, int shift = cell_shift) {
    // With shift 16, bits is 17 and off 32768: cells -32768..32767 become 0..65535, and the
    // neighbour above, 65536, still fits. The neighbour below the lowest cell becomes -1, which
    // sets top bits that no stored key has, so its lookup just misses.
    const int bits = 33 - shift;
    const std::int64_t off = std::int64_t{1} << (bits - 2);
    return static_cast<std::uint64_t>(c[0] + off) << (2 * bits) | static_cast<std::uint64_t>(c[1] + off) << bits |
           static_cast<std::uint64_t>(c[2] + off);
  }
  static bool within(const node_attr& a, const node_attr& b, std::int64_t d) {
    // A box test on each axis, limit included, not a round distance. The 64-bit difference cannot
    // overflow.
    for (std::size_t i = 0; i < 3; ++i)
      if (std::llabs(std::int64_t{a.ipos[i]} - b.ipos[i]) > d) return false;
    return true;
  }

  // Fills _hits with the points around p, then _batch with their records. Both searches apply the
  // same box test and must yield the same ascending list.
  void gather(const node_attr& p) {
    _hits.clear();
    if (_how == approach_search::full_scan) {
      for (std::uint32_t k = 0; k < _points.size(); ++k)
        if (within(point(k), p, reach)) _hits.push_back(k);
    } else {
      const cell c = cell_of(p.ipos);
      for (std::int64_t x = c[0] - 1; x <= c[0] + 1; ++x)
        for (std::int64_t y = c[1] - 1; y <= c[1] + 1; ++y)
          for (std::int64_t z = c[2] - 1; z <= c[2] + 1; ++z) {
            const auto it = _grid.find(cell_key({x, y, z}));
            if (it == _grid.end()) continue;
            for (std::uint32_t k : it->second)
              if (within(point(k), p, reach)) _hits.push_back(k);
          }
      // Numbers ascend within a cell but not across the 27 cells; without the sort the order of
      // the found nodes would depend on the search used.
      std::sort(_hits.begin(), _hits.end());
    }
    _batch.clear();
    for (std::uint32_t k : _hits) {
      const auto& r = _points[k];
      const auto& e = *_edges[r.edge].e;
      const node_attr& q = e.points[r.index];
      // The last point of an edge has no successor and becomes a segment of length 0.
      const node_attr& q2 = r.index + 1 < e.points.size() ? e.points[r.index + 1] : q;
      _batch.push_back({_edges[r.edge].id, e.nodes[r.index], q, q2, q.dist_to(q2), within(q, p, inner_reach)});
    }
  }

  // Distance from r to the segment s, exact only where it matters for the limit of 3. If r is at
  // least 5 further from the start than the segment is long, no part of it can be nearer than 5,
  // so 5 is returned.
  static double seg_dist(const node_attr& r, const record& s) {
    const double d0 = r.dist_to(s.q);
    if (d0 - s.length >= 5) return 5;
    if (s.length < 0.01) return d0;
    // t is how far along the segment the foot of the perpendicular lies. For q (0,0,0), q2 (4,0,0)
    // and r (1,2,0), t is 1, d0 squared is 5 and the result is sqrt(5 - 1) = 2.
    const double t = ((s.q2.x() - s.q.x()) * (r.x() - s.q.x()) + (s.q2.y() - s.q.y()) * (r.y() - s.q.y()) +
                      (s.q2.z() - s.q.z()) * (r.z() - s.q.z())) /
                     s.length;
    if (t < 0) return d0;
    if (t > s.length) return r.dist_to(s.q2);
    // Rounding can push the difference slightly below zero for a point on the line; max keeps the
    // root from giving NaN.
    return std::sqrt(std::max(0.0, d0 * d0 - t * t));
  }

  void examine(std::vector<node_id>& found) {
    if (_how == approach_search::grid && _batch.size() >= fine_batch) return examine_fine(found);
    for (const auto& r : _batch) {
      // The inner test comes first so that an outer node stays unvisited and is judged later from
      // a nearer centre. The insert makes sure a node is judged only once.
      if (!r.inner || !_visited.insert(r.node).second) continue;
      double d = std::numeric_limits<double>::infinity();
      for (const auto& s : _batch)
        if (s.edge != r.edge) d = std::min(d, seg_dist(r.q, s));
      if (d < 3) found.push_back(r.node);
    }
  }

  // A dense batch: a segment closer than 3 starts within 3 + its length
  // (plus slack for rounding), so short segments are looked up in the
  // neighbouring cells of 16 units only; long ones are tried by every
  // point. Which points are found, and in what order, stays the same.
  static constexpr std::size_t fine_batch = 256;
  static constexpr double fine_length = 12;  // 3 + 12 + 1 slack <= 16 units
  static constexpr int fine_shift = 14;      // cells of 16 units

  // Must agree with the plain loop in examine: asking whether any segment of another edge is
  // closer than 3 is the same as comparing the minimum with 3. The lists hold indices into _batch
  // and are rebuilt for each batch.
  void examine_fine(std::vector<node_id>& found) {
    _fine.clear();
    _long.clear();
    for (std::uint32_t i = 0; i < _batch.size(); ++i) {
      if (_batch[i].length <= fine_length)
        _fine[cell_key(cell_of(_batch[i].q.ipos, fine_shift), fine_shift)].push_back(i);
      else
        _long.push_back(i);
    }
    for (const auto& r : _batch) {
      if (!r.inner || !_visited.insert(r.node).second) continue;
      const auto near = [&](std::uint32_t i) { return _batch[i].edge != r.edge && seg_dist(r.q, _batch[i]) < 3; };
      bool hit = std::any_of(_long.begin(), _long.end(), near);
      const cell c = cell_of(r.q.ipos, fine_shift);
      for (std::int64_t x = c[0] - 1; x <= c[0] + 1 && !hit; ++x)
        for (std::int64_t y = c[1] - 1; y <= c[1] + 1 && !hit; ++y)
          for (std::int64_t z = c[2] - 1; z <= c[2] + 1 && !hit; ++z) {
            const auto it = _fine.find(cell_key({x, y, z}, fine_shift));
            if (it != _fine.end()) hit = std::any_of(it->second.begin(), it->second.end(), near);
          }
      if (hit) found.push_back(r.node);
    }
  }

  approach_search _how;
  std::vector<edge_ref> _edges;
  std::vector<point_ref> _points;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> _grid;
  std::unordered_set<node_id> _visited;
  std::vector<std::uint32_t> _hits;
  std::vector<record> _batch;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> _fine;  // short segments of a dense batch
  std::vector<std::uint32_t> _long;
};

bool is_end(const view& v, node_id n) {
  const auto it = v._props.find(prop_id{n, "state"});
  return it != v._props.end() && it->second == "end";
}

const edge_model::vertex& vertex_of(const view& v, node_id n) {
  const auto it = v._vertices.find(n);
  if (it == v._vertices.end()) inconsistent(n);
  return it->second;
}

// The working sets of one call and the steps that fill them.
class reset_computation {
 public:
  reset_computation(const view& v, const std::vector<std::string>& diffs, bool all)
      : _v(v), _diffs(diffs), _all(all) {}

  // With neither diffs nor all, the default marks and close approaches are used; diffs replace
  // both. short_stubs has to run before end_marks_and_branches, which reads _stubs, and
  // result_nodes must come after every step that adds to _reset.
  delta<reset_proofread_> run() {
    const bool with_diffs = !_diffs.empty();
    if (with_diffs) read_diffs();
    if (!with_diffs && !_all) default_marks();
    if (with_diffs || !_all) misplaced_states();
    if (!with_diffs && !_all)
      for (node_id n : close_approaches(_v)) _reset.insert(n);
    short_stubs();
    dot_props();
    if (with_diffs || !_all) end_marks_and_branches();
    if (_all) everything();
    delta<reset_proofread_> d;
    d.nodes = pack_ascending_ids(result_nodes());
    d.props.reserve(_props.size());
    for (const auto& p : _props) d.props.emplace_back(p.node, p.key);
    std::sort(d.props.begin(), d.props.end());
    return d;
  }

 private:
  void read_diffs() {
    std::vector<node_id> named;
    for (const auto& path : _diffs) read_diff_file(path, named);
    _reset.insert(named.begin(), named.end());
  }

  void default_marks() {
    for (const auto& [id, e] : _v._edges)
      if (e.raised) _reset.insert(e.nodes.begin(), e.nodes.end());
    for (const auto& [id, vx] : _v._vertices)
      if (vx.raised || _v._props.contains(prop_id{id, "root"})) _reset.insert(id);
    for (const auto& [p, value] : _v._props)
      if (p.key == "error") _reset.insert(p.node);
  }

  // A "state" annotation is left alone only on a vertex with fewer than two edges. Anywhere else
  // its node is reset, but the annotation itself is removed only if its value is "end".
  void misplaced_states() {
    for (const auto& [p, value] : _v._props) {
      if (p.key != "state") continue;
      const auto it = _v._nodes.find(p.node);
      if (it == _v._nodes.end()) inconsistent(p.node);
      if (it->second.edge == 0 && vertex_of(_v, it->second.vertex).edges.size() < 2) continue;
      _reset.insert(p.node);
      if (value == "end") _props.insert(p);
    }
  }

  // Collects edges of at most 4 points with exactly one loose end marked "end". If both ends are
  // loose and marked, the count is 2 and the edge is not a stub.
  void short_stubs() {
    for (const auto& [id, e] : _v._edges) {
      if (e.points.size() > 4) continue;
      int ends = 0;
      for (node_id n : {e.left, e.right})
        if (vertex_of(_v, n).edges.size() <= 1 && is_end(_v, n)) ++ends;
      if (ends == 1) _stubs.insert(id);
    }
  }

  void dot_props() {
    for (const auto& [p, value] : _v._props)
      if (p.key.starts_with('.')) _props.insert(p);
  }

  void end_marks_and_branches() {
    for (const auto& [id, vx] : _v._vertices) {
      if (vx.edges.size() <= 1) {
        if (!is_end(_v, id)) continue;
        // Without diffs, the end mark at the tip of a short stub is kept.
        if (_diffs.empty() && vx.edges.size() == 1 && _stubs.contains(vx.edges.front().first)) continue;
        _props.insert(prop_id{id, "state"});
      } else if (_diffs.empty()) {
        _reset.insert(id);
      }
    }
  }

  // Vertices without edges occur in no edge's node list and need their own loop.
  void everything() {
    for (const auto& [id, e] : _v._edges) _reset.insert(e.nodes.begin(), e.nodes.end());
    for (const auto& [id, vx] : _v._vertices)
      if (vx.edges.empty()) _reset.insert(id);
  }

  std::vector<std::uint32_t> result_nodes() {
    std::vector<std::uint32_t> out;
    const auto take = [&](node_id n, const node_attr& a) {
      // erase succeeds only once, so a node listed by several edges is output once. Nodes that are
      // not examined are dropped, as are ids from diff files that the model does not contain. This
      // empties _reset as it goes, so run can serve only one call.
      if (_reset.erase(n) && a.examined()) out.push_back(n);
    };
    for (const auto& [id, e] : _v._edges)
      for (std::size_t i = 0; i < e.nodes.size(); ++i) take(e.nodes[i], e.points[i]);
    for (const auto& [id, vx] : _v._vertices)
      if (vx.edges.empty()) take(id, vx.attr);
    // pack_ascending_ids needs ascending input, while the maps are walked in hash order.
    std::sort(out.begin(), out.end());
    return out;
  }

  const view& _v;
  const std::vector<std::string>& _diffs;
  const bool _all;
  std::unordered_set<node_id> _reset;
  std::unordered_set<prop_id> _props;
  std::unordered_set<std::uint32_t> _stubs;
};

}  // namespace

std::vector<node_id> close_approaches(const edge_model::view& v, approach_search how) {
  return approach_pass(v, how).run();
}

delta<reset_proofread_> compute_reset_proofread(edge_model& model, const std::vector<std::string>& diffs,
                                                bool all) {
  // Held until the delta is built, because the computation walks the model's tables in place.
  const auto rd = model.lock_read();
  return reset_computation(rd, diffs, all).run();
}

}  // namespace tulk::vivev
