/*
 * Turns the pick pixels of a rectangle into hits on graph nodes, then spreads outwards from each
 * hit along the edges and keeps the largest group found. The walks share one visited map, so a hit
 * inside a stretch that an earlier walk covered gives an empty group. Hits must all be marked as
 * candidates before the first walk starts, because a walk accepts a candidate without asking
 * on_screen but stops at any other new node that fails it.
 */
#include "proofread/canvas-select.hh"

#include <deque>
#include <unordered_map>

namespace tulk::proofread {

namespace {

class stretch_walk {
 public:
  stretch_walk(const edge_model::view& v, const std::function<bool(const node_attr&)>& on_screen)
      : _v(v), _on_screen(on_screen) {}

  // A hit pixel's node and, for one inside an edge, its place there; false
  // when the model does not hold it.
  struct hit {
    node_id node = 0;
    std::uint32_t edge = 0;  // 0: a vertex
    std::uint32_t index = 0;
  };
  bool resolve(std::uint32_t id, std::uint32_t value, hit& h) const {
    if (id == 1) {
      const auto at = _v._nodes.find(value);
      if (at == _v._nodes.end()) return false;
      h.node = value;
      h.edge = at->second.edge;
      h.index = at->second.edge ? at->second.index() : 0;
      if (h.edge == 0 && !_v._vertices.contains(value)) return false;
      return h.edge == 0 || edge_holds(h.edge, h.index);
    }
    // An id of 8 with value 35 means edge 7 at node index 35 / 16 = 2; the remainder 3, the place
    // between nodes, is dropped.
    h.edge = id - 1;
    h.index = value / 16;
    if (!edge_holds(h.edge, h.index)) return false;
    h.node = _v._edges.at(h.edge).nodes[h.index];
    return true;
  }

  void mark_candidate(node_id n) { _state.try_emplace(n, false); }

  // One walk from a hit; its group.
  const node_list& walk(const hit& h) {
    _group.clear();
    if (visited(h.node)) return _group;
    _state[h.node] = true;
    if (h.edge == 0) {
      _group.emplace_back(h.node, _v._vertices.at(h.node).attr);
      leave_vertex(h.node);
    } else {
      _group.emplace_back(h.node, _v._edges.at(h.edge).points[h.index]);
      _queue.push_back({h.edge, +1, h.index});
      _queue.push_back({h.edge, -1, h.index});
    }
    while (!_queue.empty()) {
      const entry e = _queue.front();
      _queue.pop_front();
      run(e);
    }
    return _group;
  }

 private:
  struct entry {
    std::uint32_t edge;
    int dir;
    std::uint32_t index;
  };

  bool edge_holds(std::uint32_t e, std::uint32_t index) const {
    const auto at = _v._edges.find(e);
    return at != _v._edges.end() && index < at->second.nodes.size();
  }
  bool visited(node_id n) const {
    const auto at = _state.find(n);
    return at != _state.end() && at->second;
  }
  void leave_vertex(node_id n) {
    // The flag tells that this vertex is the edge's right end, so the walk starts at the last node
    // going down, otherwise at node 0 going up. The edge just arrived by is queued as well; its
    // first step meets a visited node and ends.
    for (const auto& [e, right] : _v._vertices.at(n).edges)
      _queue.push_back({e, right ? -1 : +1, right ? static_cast<std::uint32_t>(_v._edges.at(e).nodes.size() - 1) : 0u});
  }
  void run(entry e) {
    const edge_model::edge& g = _v._edges.at(e.edge);
    const std::uint32_t last = static_cast<std::uint32_t>(g.nodes.size() - 1);
    for (;;) {
      if ((e.dir < 0 && e.index == 0) || (e.dir > 0 && e.index >= last)) {
        leave_vertex(e.dir < 0 ? g.left : g.right);
        return;
      }
      e.index = e.dir > 0 ? e.index + 1 : e.index - 1;
      const node_id n = g.nodes[e.index];
      const node_attr& a = g.points[e.index];
      // A new node is stored as visited even if it turns out to be off screen, so it is tested
      // once and later walks stop there too. A candidate already has an entry holding false and so
      // skips the test.
      const auto [at, fresh] = _state.try_emplace(n, true);
      if (fresh) {
        if (!_on_screen(a)) return;
      } else if (at->second) {
        return;
      } else {
        at->second = true;
      }
      _group.emplace_back(n, a);
    }
  }

  // Both are references: the view and the predicate must outlive the walker.
  const edge_model::view& _v;
  const std::function<bool(const node_attr&)>& _on_screen;
  std::unordered_map<node_id, bool> _state;  // candidates and walked nodes: visited?
  std::deque<entry> _queue;
  node_list _group;
};

}  // namespace

bool select_stretch(const edge_model::view& v, std::span<const std::uint32_t> ids,
                    std::span<const std::int32_t> pos, const std::function<bool(const node_attr&)>& on_screen,
                    node_list& out) {
  stretch_walk w(v, on_screen);
  std::vector<stretch_walk::hit> hits;
  for (std::size_t i = 0; i < ids.size() && i < pos.size(); ++i) {
    if (ids[i] == 0) continue;
    stretch_walk::hit h;
    if (!w.resolve(ids[i], static_cast<std::uint32_t>(pos[i]), h)) continue;
    w.mark_candidate(h.node);
    hits.push_back(h);
  }
  if (hits.empty()) return false;
  node_list best;
  for (const auto& h : hits) {
    const node_list& g = w.walk(h);
    // The group is copied because the next walk clears the list that g refers to.
    if (g.size() > best.size()) best = g;
  }
  out = std::move(best);
  return true;
}

}  // namespace tulk::proofread
