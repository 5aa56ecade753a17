// Highlights: a loop, a neuron (up, down or whole), an orphan structure or
// everything raised, into the filter's change maps for the next apply().
#include <deque>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk {

namespace {

using PRIV = edge_model::PRIV;

// The highlights read the committed tables directly, so nothing may be staged when one begins.
// Earlier filter changes are dropped and mode 1 is set, which highlight_finish checks.
void start(PRIV& m) {
  TULK_INVARIANT(m._edges_d.empty());
  TULK_INVARIANT(m._vertices_d.empty());
  TULK_INVARIANT(m._props_d.empty());
  TULK_INVARIANT(m._logs_d.empty());
  TULK_INVARIANT(m._nodes_d.empty());
  m._filter_edges_d.clear();
  m._filter_vertices_d.clear();
  m._filter_props_d.clear();
  m._filter_stat = 1;
}

void show_edge(PRIV& m, std::uint32_t e) { m._filter_edges_d.try_emplace(e, VAL_STATE::add); }

// From v up the search tree until a root or an edge already shown.
void climb(PRIV& m, std::deque<node_id>& queue, node_id v) {
  for (;;) {
    // The vertex is queued before the stop test, so the root or the meeting point with an earlier
    // climb is queued too.
    queue.push_back(v);
    const std::uint32_t h = m._vertices.at(v).parent_edge;
    // try_emplace both shows the edge and tells whether it was shown already. If it was, an
    // earlier climb has covered the rest of the way up.
    if (h == 0 || !m._filter_edges_d.try_emplace(h, VAL_STATE::add).second) return;
    v = m._edges.at(h).parent_vert;
  }
}

}  // namespace

// Call this last: props within an edge are chosen by the edges already in the change map, and
// props on a vertex by visited.
bool PRIV::highlight_finish(const node_id_set& visited) {
  TULK_INVARIANT(_filter_stat == 1);
  for (const auto& [pid, value] : _props) {
    // A deleted node may leave its annotation behind: not shown.
    const auto at = _nodes.find(pid.node);
    if (at == _nodes.end()) continue;
    const position p = at->second;
    if (p.edge != 0) {
      if (_filter_edges_d.contains(p.edge)) _filter_props_d.try_emplace(pid, VAL_STATE::add);
    } else {
      TULK_INVARIANT(p.vertex != 0);
      if (visited.contains(p.vertex)) _filter_props_d.try_emplace(pid, VAL_STATE::add);
    }
  }
  for (node_id v : visited) _filter_vertices_d.try_emplace(v, VAL_STATE::add);
  return true;
}

bool PRIV::highlight_extend_and_finish(std::deque<node_id>& queue, node_id_set& visited, bool cross_loops) {
  while (!queue.empty()) {
    const node_id c = queue.front();
    queue.pop_front();
    // Besides stopping repeats, this lets a caller block the search: a vertex put into visited
    // beforehand is not expanded.
    if (!visited.insert(c).second) continue;
    for (const auto& [eid, right] : _vertices.at(c).edges) {
      show_edge(*this, eid);
      const edge& e = _edges.at(eid);
      // The loop edge itself stays shown, but the search does not go on through it to its other
      // end.
      if (e.in_loop && !cross_loops) continue;
      // The flag tells which end c is: when it is true, c is the right end and the search
      // continues at the left one.
      queue.push_back(right ? e.left : e.right);
    }
  }
  // Shown edges may have ends the search never reached, as with a loop edge not crossed. Adding
  // them after the search shows these vertices without expanding them.
  for (const auto& [eid, st] : _filter_edges_d) {
    const edge& e = _edges.at(eid);
    visited.insert(e.left);
    visited.insert(e.right);
  }
  return highlight_finish(visited);
}

bool edge_model::loader::highlight_loop(std::uint32_t eid) {
  PRIV& m = PRIV::of(_model);
  start(m);
  std::uint32_t cur = 0;
  // An edge outside any loop, or 0, falls back to the first loop edge found in the table. If there
  // is none, the change maps stay empty and the result is true.
  if (eid != 0 && m._edges.at(eid).in_loop) {
    cur = eid;
  } else {
    for (const auto& [id, e] : m._edges)
      if (e.in_loop) {
        cur = id;
        break;
      }
  }
  if (cur == 0) return true;
  node_id next = 0;
  for (;;) {
    const edge& e = m._edges.at(cur);
    const node_id p = e.parent_vert;
    TULK_INVARIANT((e.left == p) + (e.right == p) == 1);
    // The walk goes down the search tree: next is the end of cur away from its parent vertex.
    next = e.left == p ? e.right : e.left;
    const std::uint32_t up = m._vertices.at(next).parent_edge;
    print(1, "cur_e: ", cur, " ", static_cast<std::uint32_t>(e.left), ":", static_cast<std::uint32_t>(e.right), ":",
          e.in_loop ? 1 : 0, ":", static_cast<std::uint32_t>(p));
    print(1, "next_v: ", static_cast<std::uint32_t>(next), " ", up);
    // If next was reached by another edge, cur is not a tree edge but the one that closes the
    // loop. On both ways out of this walk, parent_vert of cur and next are the two ends of that
    // edge.
    if (up != cur) break;
    const auto& ends = m._vertices.at(next).edges;
    TULK_INVARIANT(!ends.empty());
    std::uint32_t loop_edge = 0;
    for (const auto& [id, right] : ends)
      if (id != cur && m._edges.at(id).in_loop) loop_edge = id;
    TULK_INVARIANT(loop_edge != 0);
    cur = loop_edge;
    // U reached from its far end closes the loop at `next`.
    if (m._edges.at(cur).parent_vert != next) break;
  }
  show_edge(m, cur);
  std::deque<node_id> queue;
  climb(m, queue, m._edges.at(cur).parent_vert);
  // The second climb stops where it meets the first. With ends A and B joining at C below root R,
  // the first queues A, C, R and the second B, C.
  climb(m, queue, next);
  node_id_set visited;
  return m.highlight_extend_and_finish(queue, visited, false);
}

bool edge_model::loader::highlight_neuron(std::uint32_t eid, std::int32_t dir) {
  TULK_INVARIANT(eid != 0);
  PRIV& m = PRIV::of(_model);
  start(m);
  show_edge(m, eid);
  const edge& e = m._edges.at(eid);
  // highlight_orphan starts afresh and shows the edge again, so the entry made above is not needed
  // there.
  if (e.root == 0) return highlight_orphan(eid);
  std::deque<node_id> queue;
  node_id_set visited;
  climb(m, queue, e.parent_vert);
  if (dir != 0) {
    // With a direction, the path to the root is shown but its vertices are blocked, so side
    // branches along it are not followed.
    visited.insert(queue.begin(), queue.end());
    queue.clear();
  }
  queue.push_back(e.left);
  queue.push_back(e.right);
  TULK_INVARIANT((e.left == e.parent_vert) + (e.right == e.parent_vert) == 1);
  const node_id far = e.left == e.parent_vert ? e.right : e.left;
  // Going up, both ends are now blocked and just the edge and its path to the root remain. Going
  // down, the far end stays open and the search spreads from there.
  if (dir < 0) visited.insert(far);
  if (dir > 0) visited.insert(e.parent_vert);
  return m.highlight_extend_and_finish(queue, visited, true);
}

bool edge_model::loader::highlight_orphan(std::uint32_t eid) {
  TULK_INVARIANT(eid != 0);
  PRIV& m = PRIV::of(_model);
  start(m);
  show_edge(m, eid);
  const edge& e = m._edges.at(eid);
  std::deque<node_id> queue{e.left, e.right};
  node_id_set visited;
  return m.highlight_extend_and_finish(queue, visited, true);
}

bool edge_model::loader::highlight_raised() {
  PRIV& m = PRIV::of(_model);
  TULK_INVARIANT(m._raised == true);
  start(m);
  node_id_set visited;
  for (const auto& [id, e] : m._edges)
    if (e.raised) {
      show_edge(m, id);
      visited.insert(e.left);
      visited.insert(e.right);
    }
  // No search runs here, so the highlight does not spread from raised edges to their neighbours.
  return m.highlight_finish(visited);
}

}  // namespace tulk
