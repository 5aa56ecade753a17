// Loading of proofread_, reset_proofread_ and its old form: the examined
// flag set on, or cleared from, the listed nodes, on vertices and on the
// points of every edge that holds them.
#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

#include "corelib/packed-ids.hh"
#include "fix/graph/load-priv.hh"

namespace tulk {

using namespace edge_model_load_PRIV;

namespace {

// Where the listed nodes are: vertices, and (edge, index) pairs.
class examine_walk {
 public:
  explicit examine_walk(PRIV& p) : _p(p) {}

  // One listed id; consecutive ids along one edge need no lookup. The walk
  // changes nothing, so the edge found for the last id stays valid.
  bool add(node_id c) {
    if (c == 0) return false;
    if (_edge != 0) {
      const edge_model::edge* e = _e;
      const std::size_t n = e->nodes.size();
      std::uint32_t k = _at;
      if (k > 0 && e->nodes[k - 1] == c)
        --k;
      else if (k + 1 < n && e->nodes[k + 1] == c)
        ++k;
      if (k != _at) {
        if (k > 0 && k + 1 < n) {
          _at = k;
          _points[_edge].push_back(k);
        } else {
          add_vertex(k == 0 ? e->left : e->right);
          _edge = 0;
        }
        return true;
      }
    }
    const edge_model::position pos = _p.get_position(c);
    if (pos.null()) return false;
    if (pos.edge == 0) {
      add_vertex(pos.vertex);
      _edge = 0;
      return true;
    }
    const edge_model::edge* e = _p.get_edge(pos.edge);
    const std::uint32_t k = pos.index();
    if (!e || k >= e->nodes.size() || e->nodes[k] != c) return false;
    _edge = pos.edge;
    _e = e;
    _at = k;
    _points[_edge].push_back(k);
    return true;
  }

  // Sets or clears the flag everywhere the walk found.
  bool mark(bool examined) {
    const auto set = [examined](node_attr& a) {
      a.misc = examined ? (a.misc | misc_examined) : (a.misc & ~misc_examined);
    };
    for (const node_id id : _vertices) {
      edge_model::vertex* v = _p.chg_vert(id);
      if (!v) return false;
      set(v->attr);
      for (const auto& [e, right] : v->edges) {
        const edge_model::edge* ed = _p.get_edge(e);
        if (!ed || ed->nodes.empty()) return false;
        _points[e].push_back(right ? static_cast<std::uint32_t>(ed->nodes.size() - 1) : 0);
      }
    }
    // Each edge is copied once, under its new id, with all its marks.
    for (const auto& [id, at] : _points) {
      edge_model::edge* e = _p.chg_edge(id);
      if (!e) return false;
      for (const std::uint32_t k : at) {
        if (k >= e->points.size()) return false;
        set(e->points[k]);
      }
    }
    return true;
  }

 private:
  void add_vertex(node_id v) {
    if (_seen.insert(v).second) _vertices.push_back(v);
  }

  PRIV& _p;
  std::uint32_t _edge = 0, _at = 0;
  const edge_model::edge* _e = nullptr;  // of _edge
  std::vector<node_id> _vertices;
  std::unordered_set<node_id> _seen;
  std::map<std::uint32_t, std::vector<std::uint32_t>> _points;
};

}  // namespace

template <>
bool edge_model::load<proofread_>(node_id, delta<proofread_>&& d) {
  examine_walk w(PRIV::of(*this));
  for (const node_id c : d.nodes)
    if (!w.add(c)) return false;
  return w.mark(true);
}

template <>
bool edge_model::load<reset_proofread_>(node_id, delta<reset_proofread_>&& d) {
  if (!stage_prop_removals(PRIV::of(*this), d.props)) return false;
  examine_walk w(PRIV::of(*this));
  AscendingSequenceDecoder<std::uint32_t> ids(d.nodes);
  for (auto it = ids.next(); !it.end; it = ids.next())
    if (!w.add(it.value)) return false;
  return w.mark(false);
}

template <>
bool edge_model::load<reset_proofread_0_>(node_id, delta<reset_proofread_0_>&& d) {
  return load<reset_proofread_>(0, upgrade_delta(std::move(d)));
}

}  // namespace tulk
