// The components around the touched nodes, by a flood over edge lists.
#include "fix/graph/aux-region.hh"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tulk {

namespace {

using PRIV = edge_model::PRIV;

// Gathers the vertices, edges and seeds of each component that holds a touched node, giving up
// past a size limit so that the caller can redo the whole model instead. find_aux_region() feeds
// the touched nodes to one flood, whose add_component_of() calls share the visited sets and append
// to one result. finish() has to come last: it matches the raise nodes to the components found and
// then moves the result out.
class region_flood {
 public:
  explicit region_flood(PRIV& p) : _p(p), _limit(p._vertices.size() / 4 + 64) {}

  // False once the region outgrows the limit.
  bool add_component_of(node_id n) {
    const node_id start = _p.vertex_of(n);
    const auto it = _p._vertices.find(start);
    // A node no longer committed, or one in a component already flooded, adds nothing and is no
    // failure. _seeds grows only after this test, so the number stored is the component's index
    // there.
    if (it == _p._vertices.end() || !_comp.try_emplace(start, _seeds.size()).second) return true;
    const std::size_t c = _seeds.size();
    _seeds.emplace_back();
    std::vector<std::pair<node_id, edge_model::vertex*>> stack{{start, &it->second}};
    while (!stack.empty()) {
      const auto [x, v] = stack.back();
      stack.pop_back();
      _r.vertices.push_back(v);
      if (_r.vertices.size() > _limit) return false;
      if (_p._props.contains({x, std::string(PRIV::ROOT_KEY)})) {
        _r.roots.push_back(x);
        ++_seeds[c].roots;
      }
      for (const auto& [eid, right] : v->edges) {
        if (!_edges.insert(eid).second) continue;
        const auto e = _p._edges.find(eid);
        // A dangling entry is left for the search to stop at.
        if (e == _p._edges.end()) continue;
        _r.edges.push_back(&e->second);
        const node_id f = right ? e->second.left : e->second.right;
        const auto fv = _p._vertices.find(f);
        // Entering the vertex in _comp when it is pushed, not when popped, keeps a loop from
        // stacking it twice.
        if (fv != _p._vertices.end() && _comp.try_emplace(f, c).second) stack.emplace_back(f, &fv->second);
      }
    }
    return true;
  }

  aux_region finish() {
    bool ordered = false;
    for (const node_id n : _p._raise_nodes) {
      const node_id v = _p.vertex_of(n);
      const auto c = _comp.find(v);
      if (c == _comp.end()) continue;
      _r.raises.push_back(n);
      seeds& s = _seeds[c->second];
      // Without a root the first raise searched becomes the root, so raises at vertices 7 and 9
      // need an order, while two on vertex 7 do not.
      if (s.raise_vertex != 0 && s.raise_vertex != v) s.raise_vertices_differ = true;
      s.raise_vertex = v;
    }
    for (const seeds& s : _seeds)
      if (s.roots > 1 || (s.roots == 0 && s.raise_vertices_differ)) ordered = true;
    if (ordered) order_seeds();
    return std::move(_r);
  }

 private:
  struct seeds {
    std::size_t roots = 0;
    node_id raise_vertex = 0;
    bool raise_vertices_differ = false;
  };

  // The seeds as the whole-model search meets them: in prop-table order.
  void order_seeds() {
    _r.roots.clear();
    _r.raises.clear();
    for (const auto& [id, value] : _p._props) {
      if (id.key == PRIV::ROOT_KEY && _comp.contains(id.node))
        _r.roots.push_back(id.node);
      else if (id.key == PRIV::RAISE_KEY && _comp.contains(_p.vertex_of(id.node)))
        _r.raises.push_back(id.node);
    }
  }

  PRIV& _p;
  const std::size_t _limit;
  aux_region _r;
  std::unordered_map<node_id, std::size_t> _comp;  // vertex -> component
  std::unordered_set<std::uint32_t> _edges;
  std::vector<seeds> _seeds;  // per component
};

}  // namespace

std::optional<aux_region> find_aux_region(PRIV& p, const std::vector<node_id>& touched) {
  // The flood's own limit, tested early: with 1000 vertices, 315 touched nodes are already too
  // many.
  if (touched.size() > p._vertices.size() / 4 + 64) return std::nullopt;
  region_flood flood(p);
  for (const node_id n : touched)
    if (!flood.add_component_of(n)) return std::nullopt;
  return flood.finish();
}

}  // namespace tulk
