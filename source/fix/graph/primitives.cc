// The staging primitives: lookups through the overlays, elementary
// changes with their overlay state rules, and the composite edge
// operations built on them.
#include <algorithm>
#include <limits>
#include <utility>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk {

namespace {

using PRIV = edge_model::PRIV;
using position = edge_model::position;
using vertex = edge_model::vertex;
using edge = edge_model::edge;

// An edge longer than this has indices that do not fit a position.
constexpr std::size_t MAX_EDGE_NODES = std::size_t{1} << 25;

// The delete rows of the state table, shared by nodes, vertices and props:
// no entry stages a delete of a committed object; an added entry goes; a
// changed one becomes a delete.
template <class Overlay, class Key>
bool stage_delete(Overlay& overlay, Key&& key, bool committed) {
  auto it = overlay.find(key);
  if (it == overlay.end()) {
    // The delete is entered even when nothing is committed under the key; the call then reports
    // false but does not take the entry back.
    overlay.try_emplace(std::forward<Key>(key), typename Overlay::mapped_type{VAL_STATE::del, {}});
    return committed;
  }
  switch (it->second.state) {
    case VAL_STATE::add: overlay.erase(it); return true;
    case VAL_STATE::del: return false;
    case VAL_STATE::chg: it->second.state = VAL_STATE::del; return true;
  }
  TULK_INVARIANT(0);
  return false;
}

}  // namespace

// Cuts at the first '=', so "a=b=c" gives "a" and "b=c", and text without one is all key with an
// empty value. Both parts are views into text, which must outlive them.
std::pair<std::string_view, std::string_view> split_prop(std::string_view text) noexcept {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return {text, {}};
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// A staged entry is final and is returned as it stands. A committed position still goes through
// moved(), because a committed edge that was split or copied records whole spans and writes no
// entry for each node.
position PRIV::get_position(node_id n) const {
  if (auto it = _nodes_d.find(n); it != _nodes_d.end())
    return it->second.state == VAL_STATE::del ? position{} : it->second.value;
  if (auto it = _nodes.find(n); it != _nodes.end()) return moved(it->second);
  return {};
}

// One hop is enough: a span leads to a staged edge, and when that edge is cut later its nodes get
// entries of their own, which get_position finds first. An index outside the spans keeps its old
// position.
position PRIV::moved(position p) const {
  if (p.edge == 0 || _moved_d.empty()) return p;
  const auto it = _moved_d.find(p.edge);
  if (it == _moved_d.end()) return p;
  const std::uint32_t i = p.index();
  for (std::size_t k = 0; k < it->second.count; ++k) {
    const moved_span& s = it->second.spans[k];
    if (s.holds(i)) return position::on_edge(s.to, s.index_of(i));
  }
  return p;
}

// The edge overlay knows only add and del, since a changed edge is staged as a new one under
// another id. So any entry that is not an add hides the committed edge.
const edge* PRIV::get_edge(std::uint32_t e) const {
  if (auto it = _edges_d.find(e); it != _edges_d.end())
    return it->second.state == VAL_STATE::add ? &it->second.value : nullptr;
  if (auto it = _edges.find(e); it != _edges.end()) return &it->second;
  return nullptr;
}

const vertex* PRIV::get_vert(node_id n) const {
  if (auto it = _vertices_d.find(n); it != _vertices_d.end())
    return it->second.state == VAL_STATE::del ? nullptr : &it->second.value;
  if (auto it = _vertices.find(n); it != _vertices.end()) return &it->second;
  return nullptr;
}

// Copies the committed vertex into the overlay on its first change and hands out that same copy
// from then on. Callers hold one such pointer while staging other vertices and edges, so overlay
// entries must not move when others are inserted. Null means the vertex is deleted or unknown.
vertex* PRIV::chg_vert(node_id n) {
  auto [it, fresh] = _vertices_d.try_emplace(n, staged<vertex>{VAL_STATE::chg, {}});
  if (!fresh) return it->second.state == VAL_STATE::del ? nullptr : &it->second.value;
  auto c = _vertices.find(n);
  if (c == _vertices.end()) return nullptr;
  // Member by member (a new member breaks the binding), with room in the
  // list for the edge a change most often adds, so that adding it does not
  // copy the list again.
  const auto& [attr, edges, root, parent_vert, parent_edge, in_loop, raised, finished, listed] = c->second;
  vertex& v = it->second.value;
  v.attr = attr;
  v.edges.reserve(edges.size() + 1);
  v.edges.assign(edges.begin(), edges.end());
  v.root = root;
  v.parent_vert = parent_vert;
  v.parent_edge = parent_edge;
  v.in_loop = in_loop;
  v.raised = raised;
  v.finished = finished;
  v.listed = listed;
  return &v;
}

// A committed edge is not altered in place: it is copied under a new id, both end vertices are
// pointed at the copy and the old id is deleted. An edge already staged is returned as it is, so
// the id a caller held may no longer be the valid one afterwards.
edge* PRIV::chg_edge(std::uint32_t e) {
  if (auto it = _edges_d.find(e); it != _edges_d.end())
    return it->second.state == VAL_STATE::add ? &it->second.value : nullptr;
  auto c = _edges.find(e);
  if (c == _edges.end()) return nullptr;
  const edge& old = c->second;
  vertex* vl = chg_vert(old.left);
  vertex* vr = chg_vert(old.right);
  if (!vl || !vr) return nullptr;
  edge copy;
  copy.left = old.left;
  copy.right = old.right;
  copy_nodes(copy, old, 0, old.nodes.size());
  const std::uint32_t g = add_edge(std::move(copy));
  if (g == 0) return nullptr;
  if (!rewire(*vl, {e, false}, g) || !rewire(*vr, {e, true}, g)) return nullptr;
  // Only inner nodes have positions on the edge; the two ends are vertices. For 5 nodes the span
  // is [1, 4), and each node keeps its index under the new edge id.
  move_span(e, 1, static_cast<std::uint32_t>(old.nodes.size() - 1), g, 1, false);
  if (!del_edge(e)) return nullptr;
  return &_edges_d.at(g).value;
}

// One look-up per staged node: the entry is made where there was none.
bool PRIV::add_node(node_id n, position p) {
  auto [it, fresh] = _nodes_d.try_emplace(n, staged<position>{VAL_STATE::add, p});
  if (fresh) {
    // A false from maybe_committed is taken as proof that the node is not in the committed table
    // and saves the second look-up.
    if (!maybe_committed(n)) return true;
    const auto c = _nodes.find(n);
    if (c == _nodes.end()) return true;
    // A node a span moved counts as staged changed, as if it had its entry.
    if (const position m = moved(c->second); m != c->second) it->second = {VAL_STATE::chg, m};
    return false;
  }
  if (it->second.state != VAL_STATE::del) return false;
  // Adding after a delete replaces a committed node, so it is staged as a change.
  it->second = {VAL_STATE::chg, p};
  return true;
}

bool PRIV::chg_node(node_id n, position p) {
  auto [it, fresh] = _nodes_d.try_emplace(n, staged<position>{VAL_STATE::chg, p});
  if (fresh) return _nodes.contains(n);
  if (it->second.state == VAL_STATE::del) return false;
  // The state stays: an added node that is changed again is still an add, with no committed record
  // behind it.
  it->second.value = p;
  return true;
}

bool PRIV::del_node(node_id n) { return stage_delete(_nodes_d, n, _nodes.contains(n)); }

bool PRIV::add_vert(node_id n, vertex&& v) {
  auto it = _vertices_d.find(n);
  if (it == _vertices_d.end()) {
    _vertices_d.try_emplace(n, staged<vertex>{VAL_STATE::add, std::move(v)});
    // The entry is made and v moved from even when the vertex turns out to be committed; false
    // then reports the clash and undoes nothing.
    return !maybe_committed(n) || !_vertices.contains(n);
  }
  if (it->second.state != VAL_STATE::del) return false;
  it->second = {VAL_STATE::chg, std::move(v)};
  return true;
}

bool PRIV::del_vert(node_id n) { return stage_delete(_vertices_d, n, _vertices.contains(n)); }

bool PRIV::del_prop(prop_id&& id) {
  // Looked up first, because the next statement moves the key away.
  const bool committed = _props.contains(id);
  return stage_delete(_props_d, std::move(id), committed);
}

// Returns 0 on failure, which is why the counter is raised before use and ids start at 1. Ids
// freed during staging go to a separate list that is not read here: their delete entries may still
// stand, and a reused id would collide with one in try_emplace.
std::uint32_t PRIV::add_edge(edge&& e) {
  std::uint32_t id;
  if (!_free_edge_ids.empty()) {
    id = _free_edge_ids.back();
    _free_edge_ids.pop_back();
  } else {
    // At the maximum the next increment would wrap to 0, the failure value.
    if (_edge_id_max == std::numeric_limits<std::uint32_t>::max()) return 0;
    id = ++_edge_id_max;
  }
  if (!_edges_d.try_emplace(id, staged<edge>{VAL_STATE::add, std::move(e)}).second) return 0;
  if (_edges.contains(id)) return 0;
  return id;
}

bool PRIV::del_edge(std::uint32_t e) {
  auto it = _edges_d.find(e);
  if (it == _edges_d.end()) {
    _edges_d.try_emplace(e, staged<edge>{VAL_STATE::del, {}});
    if (!_edges.contains(e)) return false;
  } else {
    if (it->second.state == VAL_STATE::del) return false;
    // Erasing destroys the staged edge, so a pointer from get_edge dies here. The composite
    // operations therefore delete their old edge last.
    _edges_d.erase(it);
  }
  free_edge_id(e);
  return true;
}

void PRIV::free_edge_id(std::uint32_t e) { _freed_edge_ids.push_back(e); }

// Records that indices [first, end) of a committed edge now sit on edge to, starting at index at.
// That costs one record however many nodes move. An empty range is dropped, so callers need not
// test for a missing piece.
void PRIV::move_span(std::uint32_t from, std::uint32_t first, std::uint32_t end, std::uint32_t to, std::uint32_t at,
                     bool reversed) {
  if (first >= end) return;
  moved_spans& m = _moved_d[from];
  TULK_INVARIANT(m.count < m.spans.size());
  m.spans[m.count++] = {first, end, to, at, reversed};
  _moved_nodes += end - first;
}

// Appends indices [first, end) of both lists, which keeps nodes and points parallel. src and dst
// must be different edges, as a vector cannot insert a range of itself.
void PRIV::copy_nodes(edge& dst, const edge& src, std::size_t first, std::size_t end) {
  if (first >= end) return;
  dst.nodes.reserve(dst.nodes.size() + end - first);
  dst.points.reserve(dst.points.size() + end - first);
  dst.nodes.insert(dst.nodes.end(), src.nodes.begin() + first, src.nodes.begin() + end);
  dst.points.insert(dst.points.end(), src.points.begin() + first, src.points.begin() + end);
}

// Points the one list entry equal to old at edge neu, keeping its end flag, or drops it when neu
// is 0. The match is swapped to the back, so the order changes: rewiring b in a, b, c leaves a, c,
// b. Going from the back means a swapped-in element was already compared. No match or more than
// one gives false.
bool PRIV::rewire(vertex& v, edge_end old, std::uint32_t neu) {
  auto& list = v.edges;
  std::size_t matches = 0;
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i] == old) {
      std::swap(list[i], list.back());
      ++matches;
    }
  }
  if (matches != 1) return false;
  if (neu)
    list.back().first = neu;
  else
    list.pop_back();
  return true;
}

// Without a link, n becomes a new vertex with no edges. With one, n and p are ignored and the
// linked node itself is the result, after a split if it lies inside an edge.
node_id PRIV::gen_vert(link_id link, node_id n, const node_attr& p) {
  if (link.node == 0) {
    if (!add_node(n, position::of_vertex(n))) return 0;
    if (!add_vert(n, vertex{p, {}})) return 0;
    return n;
  }
  if (link.node2 != 0) return 0;
  const position pos = get_position(link.node);
  if (pos.edge) return gen_vert_split(pos.edge, pos.index());
  return pos.vertex;
}

// Turns inner node idx into a vertex between two new edges, both of which contain it. Splitting 7
// nodes at 3 gives indices 0 to 3 and 3 to 6. The end flags are false at an edge's left vertex and
// true at its right.
node_id PRIV::gen_vert_split(std::uint32_t e, std::uint32_t idx) {
  const edge* edg = get_edge(e);
  if (!edg) return 0;
  TULK_INVARIANT(idx>0 && idx+1<edg->nodes.size());
  vertex* vl = chg_vert(edg->left);
  vertex* vr = chg_vert(edg->right);
  if (!vl || !vr) return 0;
  const node_id n = edg->nodes[idx];
  const std::size_t count = edg->nodes.size();
  const bool committed = untouched_edge(e);

  edge first{edg->left, n};
  copy_nodes(first, *edg, 0, idx + 1);
  const std::uint32_t id1 = add_edge(std::move(first));
  if (!id1) return 0;
  edge second{n, edg->right};
  copy_nodes(second, *edg, idx, count);
  const std::uint32_t id2 = add_edge(std::move(second));
  if (!id2) return 0;
  if (!add_vert(n, vertex{edg->points[idx], {{id1, true}, {id2, false}}})) return 0;
  if (!rewire(*vl, {e, false}, id1) || !rewire(*vr, {e, true}, id2)) return 0;

  // Nodes of a committed edge are found through its spans: for 7 nodes cut at 3, [1, 3) and [4,
  // 6), with the new vertex in neither. Nodes of a staged edge may have entries, which
  // get_position does not pass through moved(), so each is rewritten.
  if (committed) {
    move_span(e, 1, idx, id1, 1, false);
    move_span(e, idx + 1, static_cast<std::uint32_t>(count - 1), id2, 1, false);
  } else {
    for (std::uint32_t k = 1; k < idx; ++k)
      if (!chg_node(edg->nodes[k], position::on_edge(id1, k))) return 0;
    // Node idx is index 0 of the second half, so k becomes k - idx: with a cut at 3, node 5 gets
    // index 2.
    for (std::size_t k = idx + 1; k + 1 < count; ++k)
      if (!chg_node(edg->nodes[k], position::on_edge(id2, static_cast<std::uint32_t>(k - idx)))) return 0;
  }
  if (!chg_node(n, position::of_vertex(n))) return 0;
  return del_edge(e) ? n : node_id(0);
}

bool PRIV::gen_edge(node_id vid0, node_id vid1, std::span<const node_attr> path, node_id base) {
  return gen_edge(vid0, vid1, std::vector<node_attr>(path.begin(), path.end()), base);
}

bool PRIV::gen_edge(node_id vid0, node_id vid1, std::vector<node_attr>&& path, node_id base) {
  TULK_INVARIANT(path.size() >= 2);
  if (vid0 == vid1) {
    // Only a two-point path may loop onto its start.
    if (path.size() != 2) TULK_INVARIANT(vid0!=vid1);
    print(1, "**** skipped x-x loop, at ", vid0);
    return true;
  }
  const std::size_t k = path.size();
  // The path's points become the edge's; its ends take their vertices'.
  std::vector<node_id> nodes(k);
  nodes.front() = vid0;
  // Inner ids count up from base + 1: four points with base 100 give vid0, 101, 102, vid1.
  for (std::size_t i = 1; i + 1 < k; ++i) nodes[i] = static_cast<std::uint32_t>(base + i);
  nodes.back() = vid1;
  return gen_edge(vid0, vid1, std::move(path), std::move(nodes));
}

bool PRIV::gen_edge(node_id vid0, node_id vid1, std::vector<node_attr>&& points, std::vector<node_id>&& nodes) {
  TULK_INVARIANT(vid0!=vid1);
  TULK_INVARIANT(nodes.size() >= 2 && points.size() == nodes.size());
  // Checked before anything is staged, so a refused edge leaves no entries.
  if (nodes.size() > MAX_EDGE_NODES) return false;
  vertex* a = chg_vert(vid0);
  vertex* c = chg_vert(vid1);
  if (!a || !c) return false;
  // The vertices hold the true end points, and the edge's copies are overwritten to agree with
  // them. Both vertices must therefore exist before the edge is made.
  points.front() = a->attr;
  nodes.front() = vid0;
  points.back() = c->attr;
  points.back().misc &= END_MASK;
  nodes.back() = vid1;
  const std::size_t n = nodes.size();
  edge e{vid0, vid1, std::move(nodes), std::move(points)};
  const std::uint32_t g = add_edge(std::move(e));
  if (!g) return false;
  a->edges.emplace_back(g, false);
  c->edges.emplace_back(g, true);
  // The node list was moved into the edge, so the ids are read back from its staged copy.
  const edge& staged_edge = _edges_d.at(g).value;
  for (std::size_t i = 1; i + 1 < n; ++i)
    if (!add_node(staged_edge.nodes[i], position::on_edge(g, static_cast<std::uint32_t>(i)))) return false;
  return true;
}

// An edge needs two different ends, so a path that returns to its start is broken up. x-y-x
// becomes the single edge x-y; x-a-b-x makes b a vertex and becomes the edges b-x and x-a-b.
bool PRIV::gen_edge_maybe_loop(node_id vid0, node_id vid1, std::vector<node_attr>&& points,
                               std::vector<node_id>&& nodes) {
  if (vid0 != vid1) return gen_edge(vid0, vid1, std::move(points), std::move(nodes));
  TULK_INVARIANT(nodes.size()>=2);
  const std::size_t n = nodes.size();
  if (n == 2) {
    print(1, "**** skipped x-x loop, at ", vid0);
    return true;
  }
  if (n == 3) {
    const node_id n1 = nodes[1];
    TULK_INVARIANT(n1!=vid0);
    print(1, "**** fixed x-y-x loop, at ", vid0, ' ', n1);
    if (!gen_vert({0, 0}, n1, points[1])) return false;
    points.pop_back();
    nodes.pop_back();
    return gen_edge(vid0, n1, std::move(points), std::move(nodes));
  }
  const node_id n1 = nodes[n - 2];
  TULK_INVARIANT(n1!=vid0);
  print(1, "**** fixed long loop 4+, ", vid0, ' ', n1);
  // The vertex comes first because gen_edge looks both ends up. The short closing edge is then
  // built from copies, before the last point is dropped from the path.
  if (!gen_vert({0, 0}, n1, points[n - 2])) return false;
  if (!gen_edge(n1, vid0, std::vector<node_attr>{points[n - 2], points[n - 1]}, std::vector<node_id>{n1, vid0}))
    return false;
  points.pop_back();
  nodes.pop_back();
  return gen_edge(vid0, n1, std::move(points), std::move(nodes));
}

// Cuts out what lies strictly between idx0 and idx1; those two nodes stay as ends of the remaining
// pieces. For 7 nodes, 2 and 4 leave 0 to 2 and 4 to 6 and delete node 3, while 2 and 3 only break
// the link. With 0 and 6 the whole edge goes, and its end vertices stay.
bool PRIV::rm_subedge(std::uint32_t e, std::uint32_t idx0, std::uint32_t idx1) {
  const edge* edg = get_edge(e);
  if (!edg) return false;
  TULK_INVARIANT(idx0<idx1 && idx1<edg->nodes.size());
  vertex* vl = chg_vert(edg->left);
  vertex* vr = chg_vert(edg->right);
  if (!vl || !vr) return false;
  const std::size_t count = edg->nodes.size();
  const bool has_a = idx0 > 0, has_b = idx1 + 1 < count;
  const bool committed = untouched_edge(e);
  std::uint32_t ga = 0, gb = 0;
  if (has_a) {
    const node_id h = edg->nodes[idx0];
    edge a{edg->left, h};
    copy_nodes(a, *edg, 0, idx0 + 1);
    ga = add_edge(std::move(a));
    if (!ga || !add_vert(h, vertex{edg->points[idx0], {{ga, true}}})) return false;
  }
  if (has_b) {
    const node_id m = edg->nodes[idx1];
    edge b{m, edg->right};
    copy_nodes(b, *edg, idx1, count);
    gb = add_edge(std::move(b));
    if (!gb || !add_vert(m, vertex{edg->points[idx1], {{gb, false}}})) return false;
  }
  // A piece that does not exist has id 0, which makes rewire drop the edge from that vertex.
  if (!rewire(*vl, {e, false}, ga) || !rewire(*vr, {e, true}, gb)) return false;
  if (committed) {
    move_span(e, 1, idx0, ga, 1, false);
    move_span(e, idx1 + 1, static_cast<std::uint32_t>(count - 1), gb, 1, false);
  } else {
    for (std::uint32_t k = 1; k < idx0; ++k)
      if (!chg_node(edg->nodes[k], position::on_edge(ga, k))) return false;
    for (std::size_t k = idx1 + 1; k + 1 < count; ++k)
      if (!chg_node(edg->nodes[k], position::on_edge(gb, static_cast<std::uint32_t>(k - idx1)))) return false;
  }
  if (has_a && !chg_node(edg->nodes[idx0], position::of_vertex(edg->nodes[idx0]))) return false;
  for (std::uint32_t k = idx0 + 1; k < idx1; ++k)
    if (!del_node(edg->nodes[k])) return false;
  if (has_b && !chg_node(edg->nodes[idx1], position::of_vertex(edg->nodes[idx1]))) return false;
  return del_edge(e);
}

}  // namespace tulk
