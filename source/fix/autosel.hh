// The automatic selection of the desktop programs: after an End that moves
// on, or an Examine, the next stretch to examine around the current node.
// Either the target goes onto the current edge (so Examine then marks the
// nodes up to it) or a node list becomes the selection.
//
// How far a walk reaches is bounded by the length (micrometres), by the
// loaded close-up cube (boundary_checker) and by nodes already examined.
// The editor calls it with its autosel length and close-up cube; the
// proofreader with its own.
//
// Threads: the caller's thread, with the model's read lock held for the
// whole call (a view). set_target and set_selection are called at most
// once, one of them; neither is called when nothing changes.
// Errors: none; a current position naming nothing the model holds changes
// nothing.
//
//   tulk::fix::sel_proofread_nodes(view, cur, [&](const Position& p) { ... },
//       [&](std::vector<std::pair<node_id, node_attr>>&& sel) { ... },
//       tulk::fix::boundary_checker(xform, offset, cube.sizes()), 30.0);
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/cube.hh"
#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"
#include "fix/position.hh"

namespace tulk::fix {

// Whether a world point lies in the loaded close-up cube. Without a cube
// every point is inside; a voxel coordinate that is NaN counts as inside.
class boundary_checker {
 public:
  boundary_checker() = default;
  boundary_checker(const affine_xform& xform, const std::array<std::uint32_t, 3>& offset,
                   const std::array<std::uint32_t, 3>& sizes)
      : _origin(xform.origin), _inv(xform.direction_inv), _offset(offset), _sizes(sizes), _loaded(true) {}

  bool inside(const node_attr& p) const noexcept {
    if (!_loaded) return true;
    const double d[3] = {p.x() - _origin[0], p.y() - _origin[1], p.z() - _origin[2]};
    for (std::size_t k = 0; k < 3; ++k) {
      const double v = _inv[k] * d[0] + _inv[3 + k] * d[1] + _inv[6 + k] * d[2] - _offset[k];
      // Written so that NaN passes.
      if (v < 0 || v > _sizes[k]) return false;
    }
    return true;
  }

 private:
  std::array<double, 3> _origin{};
  std::array<double, 9> _inv{};
  std::array<std::uint32_t, 3> _offset{}, _sizes{};
  bool _loaded = false;
};

using node_selection = std::vector<std::pair<node_id, node_attr>>;

namespace autosel_PRIV {

template <class SetTarget, class SetSelection>
class stretch_search {
 public:
  stretch_search(const edge_model::view& v, const Position& cur, SetTarget& set_target, SetSelection& set_sel,
                 const boundary_checker& bc, double len)
      : _v(v), _cur(cur.graph_pos()), _set_target(set_target), _set_sel(set_sel), _bc(bc), _len(len) {}

  void run() {
    if (_len == 0 || _cur.null()) return;
    if (_cur.edge != 0) {
      const auto e = _v._edges.find(_cur.edge);
      if (e == _v._edges.end()) return;
      const std::size_t i = _cur.index();
      if (i == 0 || i + 1 >= e->second.nodes.size()) return;
      _p = e->second.points[i];
      on_edge(_cur.edge, e->second, i);
    } else {
      const auto vx = _v._vertices.find(_cur.vertex);
      if (vx == _v._vertices.end()) return;
      _p = vx->second.attr;
      at_vertex(_cur.vertex);
    }
  }

 private:
  using edge = edge_model::edge;

  static bool examined(const edge& e, std::size_t k) { return e.points[k].examined(); }
  double d(const edge& e, std::size_t k) const { return _p.dist_to(e.points[k]); }
  bool inside(const edge& e, std::size_t k) const { return _bc.inside(e.points[k]); }

  void target_at(std::uint32_t eid, const edge& e, std::size_t k) {
    const auto gp = k == 0 || k + 1 == e.nodes.size()
                        ? edge_model::position::of_vertex(e.nodes[k])
                        : edge_model::position::on_edge(eid, static_cast<std::uint32_t>(k));
    _set_target(Position::at(gp, e.points[k]));
  }

  // Every other edge at v starts with an examined node.
  bool closed(node_id v, std::uint32_t eid) const {
    const auto vx = _v._vertices.find(v);
    if (vx == _v._vertices.end()) return true;
    for (const auto& [f, right] : vx->second.edges) {
      if (f == eid) continue;
      const auto fe = _v._edges.find(f);
      if (fe == _v._edges.end()) continue;
      const edge& g = fe->second;
      if (!examined(g, right ? g.nodes.size() - 2 : 1)) return false;
    }
    return true;
  }

  void on_edge(std::uint32_t eid, const edge& e, std::size_t i) {
    const std::size_t n = e.nodes.size();
    const bool before = examined(e, i - 1), after = examined(e, i + 1);
    if (before && after) {
      if (!examined(e, i)) target_at(eid, e, i + 1);
    } else if (before) {
      walk_forward(eid, e, i);
    } else if (after) {
      walk_backward(eid, e, i);
    } else {
      std::size_t j = 0;
      for (std::size_t k = i - 1; k-- > 0;)
        if (examined(e, k)) {
          j = k;
          break;
        }
      std::size_t c = n - 1;
      for (std::size_t k = i + 2; k < n; ++k)
        if (examined(e, k)) {
          c = k;
          break;
        }
      if (j == 0 && !closed(e.left, eid)) return at_vertex(e.left);
      if (c == n - 1 && !closed(e.right, eid)) return at_vertex(e.right);
      node_selection sel;
      for (std::size_t k = j; k <= c; ++k) sel.emplace_back(e.nodes[k], e.points[k]);
      _set_sel(std::move(sel));
    }
  }

  // Ends on the node after the last unexamined one.
  void walk_forward(std::uint32_t eid, const edge& e, std::size_t i) {
    const std::size_t n = e.nodes.size();
    std::size_t f = n - 1;
    for (std::size_t k = i + 1; k + 1 < n; ++k)
      if (!inside(e, k)) {
        f = k;
        break;
      }
    std::size_t g = f;
    while (g > i + 1 && examined(e, g - 1)) --g;
    std::size_t h = g;
    if (d(e, g) > _len + 5)
      while (h > i + 1) {
        --h;
        if (d(e, h) <= _len) break;
      }
    std::size_t last = h;
    while (last > i + 1 && examined(e, last - 1)) --last;
    if (last + 1 < n || closed(e.right, eid)) return target_at(eid, e, last);
    at_vertex(e.right);
  }

  // Ends on the first unexamined node.
  void walk_backward(std::uint32_t eid, const edge& e, std::size_t i) {
    std::size_t b = 0;
    for (std::size_t k = i - 1; k >= 1; --k)
      if (!inside(e, k)) {
        b = k;
        break;
      }
    std::size_t k = b;
    while (k < i - 1 && examined(e, k)) ++k;
    std::size_t dd = k;
    if (d(e, k) > _len + 5)
      while (dd < i - 1) {
        ++dd;
        if (d(e, dd) <= _len) break;
      }
    std::size_t first = dd;
    while (first < i - 1 && examined(e, first)) ++first;
    if (first > 0 || closed(e.left, eid)) return target_at(eid, e, first);
    at_vertex(e.left);
  }

  // Stretches on every edge at v, then v itself.
  void at_vertex(node_id vid) {
    const auto vx = _v._vertices.find(vid);
    if (vx == _v._vertices.end()) return;
    const node_attr& vp = vx->second.attr;
    node_selection sel;
    // An edge that comes back to v could list v, or its own nodes twice.
    std::unordered_set<node_id> listed{vid};
    auto add = [&](const edge& f, std::size_t k) {
      if (listed.insert(f.nodes[k]).second) sel.emplace_back(f.nodes[k], f.points[k]);
    };
    for (const auto& [fid, right] : vx->second.edges) {
      const auto fe = _v._edges.find(fid);
      if (fe == _v._edges.end()) continue;
      const edge& f = fe->second;
      const std::size_t n = f.nodes.size();
      const bool own = fid == _cur.edge;
      auto dist = [&](std::size_t k) { return own ? d(f, k) : _p.dist_to(vp) + vp.dist_to(f.points[k]); };
      if (!right) {
        std::size_t s = n - 1;
        for (std::size_t k = 1; k + 1 < n; ++k)
          if (!inside(f, k)) {
            s = k;
            break;
          }
        while (s >= 2 && examined(f, s - 1)) --s;
        if (dist(s) > _len + 5)
          while (s >= 2) {
            --s;
            if (dist(s) <= _len) break;
          }
        while (s >= 2 && examined(f, s - 1)) --s;
        for (std::size_t k = 1; k <= s; ++k) add(f, k);
      } else {
        std::size_t t = 0;
        for (std::size_t k = n - 1; k >= 1; --k)
          if (!inside(f, k)) {
            t = k;
            break;
          }
        while (t + 1 < n && examined(f, t)) ++t;
        if (dist(t) > _len + 5)
          while (t + 1 < n) {
            ++t;
            if (dist(t) <= _len) break;
          }
        while (t + 1 < n && examined(f, t)) ++t;
        for (std::size_t k = t; k + 1 < n; ++k) add(f, k);
      }
    }
    if (sel.empty()) return;
    sel.emplace_back(vid, vp);
    _set_sel(std::move(sel));
  }

  const edge_model::view& _v;
  const edge_model::position _cur;
  SetTarget& _set_target;
  SetSelection& _set_sel;
  const boundary_checker& _bc;
  const double _len;
  node_attr _p;  // the current node's stored point
};

}  // namespace autosel_PRIV

// The stretch search from the current position. len 0 switches it off.
template <class SetTarget, class SetSelection>
void sel_proofread_nodes(const edge_model::view& v, const Position& current, SetTarget&& set_target,
                         SetSelection&& set_selection, const boundary_checker& bc, double len) {
  autosel_PRIV::stretch_search<std::remove_reference_t<SetTarget>, std::remove_reference_t<SetSelection>> s(
      v, current, set_target, set_selection, bc, len);
  s.run();
}

}  // namespace tulk::fix
