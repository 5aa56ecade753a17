// Loading of del_patch_: ordered property removals, then groups of node ids
// (0 between groups), each a path of neighbours whose stretches are cut out
// of their edges. A node written twice at the start or the end of a group
// goes too; so does every vertex the path passes through.
#include <algorithm>
#include <cstdint>

#include "corelib/print.hh"
#include "fix/graph/load-priv.hh"

namespace tulk {

using namespace edge_model_load_PRIV;

namespace {

// The walk over the node list.
class delete_walk {
 public:
  explicit delete_walk(PRIV& p) : _p(p) {}

  bool run(const std::vector<node_id>& ids) {
    for (const node_id c : ids) {
      if (!step(c)) return false;
      print(1, "prop added", static_cast<std::uint32_t>(c));
    }
    return finish();
  }

 private:
  enum class state { between, at_node, on_edge };

  bool step(node_id c) {
    switch (_state) {
      case state::between:
        if (c == 0) return false;
        _edge = 0;
        _pending = 0;
        _closed = false;
        _prev = c;
        _state = state::at_node;
        return true;
      case state::at_node:
        if (c == 0) {
          _state = state::between;
          return _pending == 0 && delete_vertex(_prev);
        }
        if (c == _prev) {
          // The group's first node goes too, once its stretch is cut.
          if (_pending != 0) return false;
          _pending = _prev;
          return true;
        }
        if (!enter_edge(c)) return false;
        _prev = c;
        _state = state::on_edge;
        return true;
      case state::on_edge:
        if (c == 0) {
          _state = state::between;
          return cut();
        }
        if (c == _prev) {
          _state = state::between;
          _closed = true;
          return cut() && delete_vertex(_prev);
        }
        return walk_on(c);
    }
    return false;
  }

  // From the node _prev onto the edge towards its neighbour c.
  bool enter_edge(node_id c) {
    const edge_model::position pos = _p.get_position(_prev);
    if (pos.null()) return false;
    if (pos.edge != 0) {
      const edge_model::edge* e = _p.get_edge(pos.edge);
      const std::uint32_t k = pos.index();
      if (!e || k == 0 || k + 1 >= e->nodes.size() || e->nodes[k] != _prev) return false;
      if (e->nodes[k - 1] == c)
        _at = k - 1;
      else if (e->nodes[k + 1] == c)
        _at = k + 1;
      else
        return false;
      _edge = pos.edge;
      _e = e;
      _start = k;
      return true;
    }
    const edge_model::vertex* v = _p.get_vert(_prev);
    if (!v || v->edges.empty()) return false;
    unsigned found = 0;
    for (const auto& [id, right] : v->edges) {
      const edge_model::edge* e = _p.get_edge(id);
      if (!e || e->nodes.size() < 2) return false;
      const std::uint32_t last = static_cast<std::uint32_t>(e->nodes.size() - 1);
      const std::uint32_t end = right ? last : 0, next = right ? last - 1 : 1;
      if (e->nodes[end] != _prev) return false;
      if (e->nodes[next] != c) continue;
      ++found;
      _edge = id;
      _e = e;
      _start = end;
      _at = next;
    }
    return found == 1;
  }

  // One more node along the current edge, or on past the vertex at its end.
  bool walk_on(node_id c) {
    const edge_model::edge* e = _e;
    if (!e || _at == _start) return false;
    const bool up = _at > _start;
    const bool at_end = up ? _at + 1 == e->nodes.size() : _at == 0;
    if (!at_end) {
      const std::uint32_t next = up ? _at + 1 : _at - 1;
      if (e->nodes[next] != c) return false;
      _at = next;
      _prev = c;
      return true;
    }
    // _prev is the vertex at the edge's end: cut, and go on from it.
    if (!cut()) return false;
    _pending = _prev;
    _state = state::at_node;
    return step(c);
  }

  // Removes the stretch walked on the current edge, then the pending vertex.
  bool cut() {
    const edge_model::edge* e = _e;
    const std::uint32_t i0 = std::min(_start, _at), i1 = std::max(_start, _at);
    if (!e || i0 >= i1 || i1 >= e->nodes.size()) return false;
    if (!_p.rm_subedge(_edge, i0, i1)) return false;
    _edge = 0;
    _e = nullptr;
    if (_pending == 0) return true;
    const node_id v = _pending;
    _pending = 0;
    return delete_vertex(v);
  }

  // Only a vertex that no edge meets any more can go.
  bool delete_vertex(node_id n) {
    const edge_model::position pos = _p.get_position(n);
    if (pos.edge != 0 || pos.vertex != n) return false;
    const edge_model::vertex* v = _p.get_vert(n);
    if (!v || !v->edges.empty()) return false;
    return _p.del_node(n) && _p.del_vert(n);
  }

  bool finish() {
    switch (_state) {
      case state::on_edge: return cut();
      case state::at_node: return _pending == 0 && delete_vertex(_prev);
      case state::between: return _closed;
    }
    return false;
  }

  PRIV& _p;
  state _state = state::between;
  node_id _prev, _pending;
  std::uint32_t _edge = 0, _start = 0, _at = 0;
  // The current edge as enter_edge found it: nothing changes edges until
  // its stretch is cut.
  const edge_model::edge* _e = nullptr;
  bool _closed = true;  // a list without groups removes props only
};

}  // namespace

template <>
bool edge_model::load<del_patch_>(node_id, delta<del_patch_>&& d) {
  if (!stage_prop_removals(PRIV::of(*this), d.props)) return false;
  return delete_walk(PRIV::of(*this)).run(d.nodes);
}

}  // namespace tulk
