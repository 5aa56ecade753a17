// The merge of the commit step: a vertex left with exactly two edges and no
// neuron root becomes an interior node of one longer edge, together with
// the whole chain of such vertices around it.
#include <deque>
#include <utility>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk {

namespace {

using PRIV = edge_model::PRIV;
using edge = edge_model::edge;
using vertex = edge_model::vertex;
using edge_end = edge_model::edge_end;

struct EdgePathItem {
  const edge* e;
  const vertex* start;  // the vertex the path enters at; none at the front
  std::uint32_t id;
  std::uint8_t side;  // the end the path enters at: 0 left, 1 right

  node_id entry() const noexcept { return side == 0 ? e->left : e->right; }
  node_id exit() const noexcept { return side == 0 ? e->right : e->left; }
  // The entry of the far vertex's list naming this edge at its exit end.
  edge_end exit_end() const noexcept { return {id, side == 0}; }
  edge_end entry_end() const noexcept { return {id, side == 1}; }
};

// Builds one merge: the path through the candidate, grown to both sides
// while the far vertices are merge candidates themselves, then replaced by
// one staged edge.
class path_merge {
 public:
  path_merge(PRIV& p, std::size_t max_items) : _p(p), _max_items(max_items) {}

  // False when the staged state does not allow the merge; a loop through
  // the vertex is left alone (true).
  bool run(const vertex& v) {
    if (!start(v)) return false;
    if (_path.front().entry() == _path.back().exit()) return true;
    return grow(true) && grow(false) && replace();
  }

 private:
  bool mergeable(node_id n, const vertex* v) const {
    return v && v->edges.size() == 2 && !_p.has_prop(n, PRIV::ROOT_KEY);
  }
  // The far vertex's other edge than the one named by id.
  static edge_end other_end(const vertex& v, std::uint32_t id) {
    return v.edges[0].first == id ? v.edges[1] : v.edges[0];
  }

  bool start(const vertex& v) {
    const edge_end f = v.edges[0], b = v.edges[1];
    const edge* ef = _p.get_edge(f.first);
    const edge* eb = _p.get_edge(b.first);
    if (!ef || !eb) return false;
    _path.push_back({ef, nullptr, f.first, static_cast<std::uint8_t>(f.second ? 0 : 1)});
    _path.push_back({eb, &v, b.first, static_cast<std::uint8_t>(b.second ? 1 : 0)});
    _count = ef->nodes.size() + eb->nodes.size() - 1;
    return true;
  }

  // Extends the path at its front or back while the far vertex there is a
  // merge candidate itself; stops before the path would close into a ring.
  bool grow(bool front) {
    for (;;) {
      EdgePathItem& end = front ? _path.front() : _path.back();
      const node_id vid = front ? end.entry() : end.exit();
      const vertex* v = _p.get_vert(vid);
      if (!mergeable(vid, v)) return true;
      const edge_end o = other_end(*v, end.id);
      const edge* oe = _p.get_edge(o.first);
      if (!oe || _path.size() >= _max_items) return false;
      // At the front the new edge is entered at its end away from v, at the
      // back at v.
      const EdgePathItem item{oe, front ? nullptr : v, o.first, static_cast<std::uint8_t>(front != o.second)};
      const node_id far = front ? item.entry() : item.exit();
      if (far == (front ? _path.back().exit() : _path.front().entry())) return true;
      if (front) {
        end.start = v;
        _path.push_front(item);
      } else {
        _path.push_back(item);
      }
      _count += oe->nodes.size() - 1;
    }
  }

  static std::size_t replace_ends(vertex& v, edge_end old, edge_end neu) {
    std::size_t n = 0;
    for (auto& e : v.edges)
      if (e == old) e = neu, ++n;
    return n;
  }

  bool replace() {
    const node_id fid = _path.front().entry(), bid = _path.back().exit();
    vertex* fv = _p.chg_vert(fid);
    vertex* bv = _p.chg_vert(bid);
    if (!fv || !bv) return false;
    std::vector<node_id> nodes;
    std::vector<node_attr> points;
    nodes.reserve(_count);
    points.reserve(_count);
    // The merged edge's interior indices whose nodes get entries of their
    // own: the vertices merged away and the nodes of staged edges. Those of
    // committed edges move as spans.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> staged_ranges;
    std::vector<PRIV::moved_span> spans;
    std::vector<std::uint32_t> span_edges;
    node_id start_id = fid;
    for (std::size_t k = 0; k < _path.size(); ++k) {
      const EdgePathItem& item = _path[k];
      node_attr a = (k == 0 ? fv : item.start)->attr;
      a.misc &= PRIV::END_MASK;
      if (k > 0) staged_ranges.emplace_back(index(nodes), index(nodes) + 1);
      nodes.push_back(start_id);
      points.push_back(a);
      const edge& e = *item.e;
      const std::size_t cnt = e.nodes.size();
      if (cnt > 2) {
        const std::uint32_t inner = static_cast<std::uint32_t>(cnt - 2);
        if (_p.untouched_edge(item.id)) {
          const std::uint32_t at = item.side == 0 ? index(nodes) : index(nodes) + inner - 1;
          spans.push_back({1, inner + 1, 0, at, item.side != 0});
          span_edges.push_back(item.id);
        } else {
          staged_ranges.emplace_back(index(nodes), index(nodes) + inner);
        }
      }
      for (std::size_t j = 1; j + 1 < cnt; ++j) {
        const std::size_t i = item.side == 0 ? j : cnt - 1 - j;
        nodes.push_back(e.nodes[i]);
        points.push_back(e.points[i]);
        if (item.side != 0) points.back().misc &= PRIV::END_MASK;
      }
      start_id = item.exit();
      const node_id entry = item.entry();
      if (!_p.del_edge(item.id)) return false;
      if (k > 0 && !_p.del_vert(entry)) return false;
    }
    node_attr last = bv->attr;
    last.misc &= PRIV::END_MASK;
    nodes.push_back(bid);
    points.push_back(last);
    TULK_INVARIANT(nodes.size() == _count);

    const std::uint32_t g = _p.add_edge({fid, bid, std::move(nodes), std::move(points)});
    if (!g) return false;
    if (replace_ends(*fv, _path.front().entry_end(), {g, false}) != 1) return false;
    if (replace_ends(*bv, _path.back().exit_end(), {g, true}) != 1) return false;
    const edge& merged = _p._edges_d.at(g).value;
    for (const auto& [first, end] : staged_ranges)
      for (std::uint32_t i = first; i < end; ++i)
        if (!_p.chg_node(merged.nodes[i], edge_model::position::on_edge(g, i))) return false;
    for (std::size_t k = 0; k < spans.size(); ++k) {
      const PRIV::moved_span& s = spans[k];
      _p.move_span(span_edges[k], s.first, s.end, g, s.at, s.reversed);
    }
    return true;
  }

  static std::uint32_t index(const std::vector<node_id>& nodes) { return static_cast<std::uint32_t>(nodes.size()); }

  PRIV& _p;
  const std::size_t _max_items;
  std::deque<EdgePathItem> _path;
  std::size_t _count = 0;
};

}  // namespace

bool edge_model::PRIV::try_merge() {
  print(1, "begin try_merge");
  std::vector<node_id> candidates;
  for (const auto& [n, entry] : _vertices_d) {
    switch (entry.state) {
      case VAL_STATE::add:
      case VAL_STATE::chg:
        if (entry.value.edges.size() == 2 && !has_prop(n, ROOT_KEY)) candidates.push_back(n);
        break;
      case VAL_STATE::del: break;
      default: return false;
    }
  }
  std::vector<node_id> roots;
  for (const auto& [id, entry] : _props_d)
    if (id.key == ROOT_KEY) roots.push_back(id.node);

  // A path never holds more edges than the model has vertices.
  const std::size_t max_items = _vertices.size() + _vertices_d.size() + 2;
  for (; !candidates.empty(); candidates.pop_back()) {
    const node_id n = candidates.back();
    auto it = _vertices_d.find(n);
    if (it == _vertices_d.end() || it->second.state == VAL_STATE::del) continue;
    if (it->second.state != VAL_STATE::add && it->second.state != VAL_STATE::chg) return false;
    const vertex& v = it->second.value;
    // Merges change no props: the candidate still has no root.
    TULK_INVARIANT(v.edges.size() == 2);
    if (!path_merge(*this, max_items).run(v)) return false;
  }
  for (; !roots.empty(); roots.pop_back()) {
    const node_id n = roots.back();
    const vertex* v = get_vert(n);
    if (!v || v->edges.size() != 2 || has_prop(n, ROOT_KEY)) continue;
    if (!path_merge(*this, max_items).run(*v)) return false;
  }
  print(1, "end try_merge");
  return true;
}

}  // namespace tulk
