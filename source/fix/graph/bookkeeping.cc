// The component bookkeeping after each commit: a breadth-first search from
// every neuron root (and from raised structures without one) that fills in
// each record's root, search tree, loop and raised flags, and whether each
// neuron is finished. Only the records a search reaches are set, so the
// clearing before a whole-model search visits the records the searches
// set before (listed in the model) rather than every record.
#include <deque>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/graph/aux-region.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk {

namespace {

using PRIV = edge_model::PRIV;
using vertex = edge_model::vertex;
using edge = edge_model::edge;

class component_search {
 public:
  // Without a region the search covers the whole model; clear_all clears
  // every record first, not only the listed ones.
  component_search(PRIV& p, const aux_region* region, bool clear_all = false)
      : _p(p), _region(region), _clear_all(clear_all) {}

  void run() {
    reset();
    print(1, "finish handle cc xxx");
    if (!_region) {
      list_seeds();
      _reached_vertices.reserve(_p._vertices.size());
      _reached_edges.reserve(_p._edges.size());
    }
    seed_roots();
    print(1, "finish handle cc 444");
    search();
    print(1, "finish handle cc 333");
    close_raised();
    // The reset cleared every raised flag: without raised roots there is
    // nothing to set.
    print(1, "finish handle cc 222");
    // Only the records reached have a root.
    if (!_raised.empty())
      for (edge* e : _reached_edges) e->raised = _raised.contains(e->root);
    print(1, "finish handle cc 111");
    if (!_raised.empty())
      for (vertex* v : _reached_vertices) v->raised = _raised.contains(v->root);
    _p._raised = _region ? any_raise() : !_raised.empty();
    print(1, "finish handle cc");
  }

 private:
  vertex& vert(node_id n) {
    auto it = _p._vertices.find(n);
    TULK_INVARIANT(it != _p._vertices.end());
    return it->second;
  }
  edge& edg(std::uint32_t e) {
    auto it = _p._edges.find(e);
    TULK_INVARIANT(it != _p._edges.end());
    return it->second;
  }
  // Most lookups are of the root met last.
  vertex& root_of(node_id n) {
    if (n != _last_root) {
      _last_root = n;
      _last_root_v = &vert(n);
    }
    return *_last_root_v;
  }
  bool has_state(node_id n) const { return _p._props.contains({n, std::string(PRIV::STATE_KEY)}); }

  template <class F>
  void for_vertices(F&& f) {
    if (!_region) {
      for (auto& [id, v] : _p._vertices) f(v);
      return;
    }
    for (vertex* v : _region->vertices) f(*v);
  }
  template <class F>
  void for_edges(F&& f) {
    if (!_region) {
      for (auto& [id, e] : _p._edges) f(e);
      return;
    }
    for (edge* e : _region->edges) f(*e);
  }

  void reset() {
    print(1, "finish handle cc 555");
    if (!_region && !_clear_all) {
      for (const node_id n : _p._aux_vertices)
        if (const auto it = _p._vertices.find(n); it != _p._vertices.end()) unlist(it->second);
      for (const std::uint32_t e : _p._aux_edges)
        if (const auto it = _p._edges.find(e); it != _p._edges.end()) unlist(it->second);
    } else if (_region) {
      // The region's records stay listed.
      for_vertices([](vertex& v) { PRIV::clear_records(v); });
      for_edges([](edge& e) { PRIV::clear_records(e); });
    } else {
      for_vertices([](vertex& v) { unlist(v); });
      print(1, "finish handle cc xxx 333");
      for_edges([](edge& e) { unlist(e); });
    }
    if (!_region) {
      _p._aux_vertices.clear();
      _p._aux_edges.clear();
    }
  }

  template <class R>
  static void unlist(R& r) noexcept {
    PRIV::clear_records(r);
    r.listed = false;
  }

  // A record gets its root: listed for the next clearing, once.
  void reached(node_id n, vertex& v) {
    _reached_vertices.push_back(&v);
    if (!v.listed) {
      v.listed = true;
      _p._aux_vertices.push_back(n);
    }
  }
  void reached(std::uint32_t id, edge& e) {
    _reached_edges.push_back(&e);
    if (!e.listed) {
      e.listed = true;
      _p._aux_edges.push_back(id);
    }
  }

  void seed(node_id n) {
    auto it = _p._vertices.find(n);
    if (it == _p._vertices.end()) {
      print(1, "root on no vertex: ", n);
      return;
    }
    vertex& v = it->second;
    v.finished = v.edges.size() >= 2 || has_state(n);
    v.root = n;
    reached(n, v);
    _queue.emplace_back(n, &v);
  }

  // The roots and raises of the whole model in prop-table order, in one
  // pass over the props (the longest part of a whole-model run).
  void list_seeds() {
    for (const auto& [id, value] : _p._props) {
      if (id.key == PRIV::ROOT_KEY)
        _roots.push_back(id.node);
      else if (id.key == PRIV::RAISE_KEY)
        _raises.push_back(id.node);
    }
  }

  void seed_roots() {
    for (const node_id n : _region ? _region->roots : _roots) seed(n);
  }

  // Whether any "raise" prop names a committed node.
  bool any_raise() const {
    for (const node_id n : _p._raise_nodes)
      if (_p.vertex_of(n) != 0) return true;
    return false;
  }

  // The node of the next "raise" prop in the search's order; 0 at the end.
  node_id next_raise_node() {
    const std::vector<node_id>& raises = _region ? _region->raises : _raises;
    return _raise_next < raises.size() ? raises[_raise_next++] : node_id(0);
  }

  // The next raised structure to search from; false when there is none.
  bool next_raise() {
    for (node_id n; (n = next_raise_node()) != 0;) {
      const node_id vid = _p.vertex_of(n);
      if (vid == 0) {
        print(1, "raise on no node: ", n);
        continue;
      }
      vertex& v = vert(vid);
      if (v.root == 0) {
        v.root = vid;
        reached(vid, v);
        _raised.insert(vid);
        _queue.emplace_back(vid, &v);
        return true;
      }
      _raised.insert(v.root);
    }
    return false;
  }

  void search() {
    for (;;) {
      if (_queue.empty() && !next_raise()) return;
      const auto [a, pa] = _queue.front();
      _queue.pop_front();
      vertex& va = *pa;
      vertex& r = root_of(va.root);
      for (const auto& [eid, right] : va.edges) {
        // The edge the search came by has its root already; no look-up.
        if (eid == va.parent_edge) continue;
        edge& e = edg(eid);
        if (e.root != 0) continue;
        const node_id f = right ? e.left : e.right;
        vertex& vf = vert(f);
        e.root = va.root;
        e.parent_vert = a;
        reached(eid, e);
        if (vf.edges.size() < 2 && !has_state(f)) r.finished = false;
        if (vf.root == 0) {
          vf.root = va.root;
          reached(f, vf);
          vf.parent_vert = a;
          vf.parent_edge = eid;
          _queue.emplace_back(f, &vf);
          continue;
        }
        _pairs.emplace_back(vf.root, va.root);
        _pairs.emplace_back(va.root, vf.root);
        r.finished = false;
        root_of(vf.root).finished = false;
        vf.in_loop = true;
        e.in_loop = true;
        if (vf.parent_edge) edg(vf.parent_edge).in_loop = true;
        mark_loop(a, f);
      }
    }
  }

  // Marks both tree paths from a and from f's parent up to where they meet.
  void mark_loop(node_id a, node_id f) {
    std::vector<node_id> ancestors;
    for (node_id x = vert(f).parent_vert; x != 0; x = vert(x).parent_vert) ancestors.push_back(x);
    const std::unordered_set<node_id> above(ancestors.begin(), ancestors.end());
    node_id meet = 0;
    for (node_id x = a; x != 0; x = vert(x).parent_vert)
      if (above.contains(x)) {
        meet = x;
        break;
      }
    mark_up(vert(f).parent_vert, meet);
    mark_up(a, meet);
  }

  void mark_up(node_id x, node_id meet) {
    while (x != 0) {
      vertex& v = vert(x);
      v.in_loop = true;
      if (x == meet) return;
      if (v.parent_edge) edg(v.parent_edge).in_loop = true;
      x = v.parent_vert;
    }
  }

  void close_raised() {
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [x, y] : _pairs)
        if (_raised.contains(x) && _raised.insert(y).second) grew = true;
    }
  }

  PRIV& _p;
  const aux_region* _region;
  const bool _clear_all;
  std::vector<node_id> _roots, _raises;  // without a region
  std::size_t _raise_next = 0;
  std::deque<std::pair<node_id, vertex*>> _queue;
  node_id _last_root = 0;
  vertex* _last_root_v = nullptr;
  std::unordered_set<node_id> _raised;
  std::vector<std::pair<node_id, node_id>> _pairs;
  std::vector<vertex*> _reached_vertices;
  std::vector<edge*> _reached_edges;
};

}  // namespace

node_id edge_model::PRIV::vertex_of(node_id n) const {
  if (_vertices.contains(n)) return n;
  auto pos = _nodes.find(n);
  if (pos == _nodes.end() || pos->second.edge == 0) return 0;
  auto e = _edges.find(pos->second.edge);
  return e == _edges.end() ? node_id(0) : e->second.left;
}

// A run cut short by an exception leaves records half done: the next one
// covers the whole model.
void edge_model::PRIV::update_aux() {
  const bool clear_all = _aux_full;
  _searched_all = true;
  _aux_full = true;
  component_search(*this, nullptr, clear_all).run();
  _aux_full = false;
}

void edge_model::PRIV::update_aux(const std::vector<node_id>& touched) {
  if (_aux_full) return update_aux();
  const std::optional<aux_region> region = find_aux_region(*this, touched);
  if (!region) return update_aux();
  _searched_roots.insert(_searched_roots.end(), region->roots.begin(), region->roots.end());
  _aux_full = true;
  component_search(*this, &*region).run();
  // Partial runs only add to the lists; once they outgrow the model a
  // clearing of every record is cheaper.
  _aux_full = _aux_vertices.size() > _vertices.size() + 64 || _aux_edges.size() > _edges.size() + 64;
  if (_aux_full) {
    _aux_vertices.clear();
    _aux_edges.clear();
  }
}

}  // namespace tulk
