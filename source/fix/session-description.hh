// SessionImpl::update_description: the window's text about the current
// and the target position (included by session-apply.hh).
#pragma once

#include <sstream>

namespace tulk::fix {

namespace session_PRIV {

inline void write_point(std::ostream& os, const node_attr& a) { os << '(' << a.x() << ',' << a.y() << ',' << a.z() << ')'; }

// Only the target on an edge node asks for the examined mark; a target on a vertex passes false,
// so its text never shows ",pr".
inline void write_kind(std::ostream& os, const node_attr& a, bool with_pr) {
  os << "(t:" << static_cast<int>(a.type()) << ",r:" << a.radius();
  if (with_pr && (a.misc & misc_examined)) os << ",pr";
  os << ')';
}

// Walks the key index of node n and looks each key up in the properties; a key without a value
// there is skipped. Each entry starts with its own line break, so callers end their text without
// one.
inline void write_annotations(std::ostream& os, node_id n, const edge_model::view& v) {
  const auto [b, e] = v._props.keys(n);
  for (auto it = b; it != e; ++it) {
    const auto p = v._props.find(prop_id{n, it->second});
    if (p != v._props.end()) os << '\n' << it->second << '=' << p->second;
  }
}

// The reference points into the view and must not outlive it. A missing edge throws, unlike an
// index past the edge's end, which node_at turns into 0.
inline const edge_model::edge& edge_of(const edge_model::view& v, std::uint32_t id) {
  const auto it = v._edges.find(id);
  if (it == v._edges.end()) throw std::logic_error("position on a missing edge");
  return it->second;
}

inline const edge_model::vertex& vertex_of(const edge_model::view& v, node_id id) {
  const auto it = v._vertices.find(id);
  if (it == v._vertices.end()) throw std::logic_error("position on a missing vertex");
  return it->second;
}

// A node of an edge by index; 0 past either end (a position left on an
// edge that a later change shortened).
inline std::uint32_t node_at(const edge_model::edge& e, std::int64_t i) {
  // With 3 nodes, index 2 gives the last node, while -1 and 3 give 0.
  return i >= 0 && static_cast<std::size_t>(i) < e.nodes.size() ? std::uint32_t{e.nodes[static_cast<std::size_t>(i)]} : 0;
}
// Node ids as plain numbers (their stream form carries an "@").
inline std::uint32_t num(node_id n) { return n; }

inline void describe_current(std::ostream& os, const Position& p, const edge_model::view& v) {
  const auto gp = p.graph_pos();
  if (p.position == 0) {
    os << "[]";
  } else if (gp.edge != 0) {
    const auto& e = edge_of(v, gp.edge);
    const std::int64_t i = gp.index();
    // A fraction puts the position between nodes i and i + 1, so both are named; without one it
    // sits on node i alone.
    if (gp.fraction() != 0)
      os << "[node:" << node_at(e, i) << "]-[node:" << node_at(e, i + 1) << ']';
    else
      os << "-[node:" << node_at(e, i) << "]-";
  } else {
    os << "[node:" << gp.vertex << ']';
  }
}

inline void describe_target(std::ostream& os, const Position& p, const edge_model::view& v) {
  const auto gp = p.graph_pos();
  if (p.position == 0) {
    os << "[]\n";
    write_point(os, p.point());
    return;
  }
  if (gp.edge != 0) {
    const auto& e = edge_of(v, gp.edge);
    const std::int64_t i = gp.index();
    const std::size_t n = e.nodes.size();
    // Between two nodes there is no single node to take attributes or annotations from, so the
    // text ends after the place on the edge.
    if (gp.fraction() != 0) {
      os << "[node:" << node_at(e, i) << "]-(lattr)-[node:" << node_at(e, i + 1) << "]\n[node:" << num(e.left)
         << "]---[node:" << num(e.right) << "] " << gp.index() << '/' << n << '+' << gp.fraction() << '\n';
      return;
    }
    // An index past the stored points falls back to the position's own coordinates, which keeps
    // the read in range.
    const node_attr a = static_cast<std::size_t>(i) < e.points.size() ? e.points[static_cast<std::size_t>(i)] : p.point();
    // At either end of the edge the missing neighbour shows as 0: index 0 of nodes 7, 8, 9 gives
    // "[node:0]-[node:7]-[8]".
    os << "[node:" << node_at(e, i - 1) << "]-[node:" << node_at(e, i) << "]-[" << node_at(e, i + 1)
       << "]\n(lattr)-";
    write_point(os, a);
    write_kind(os, a, true);
    os << "-(lattr)\n[node:" << num(e.left) << "]---[node:" << num(e.right) << "] " << gp.index() << '/' << n;
    write_annotations(os, node_id(node_at(e, i)), v);
    return;
  }
  const auto& vx = vertex_of(v, gp.vertex);
  os << "[node:" << gp.vertex << "]\n";
  write_point(os, vx.attr);
  write_kind(os, vx.attr, false);
  // The number after the star is how many edges meet at this vertex.
  os << " *" << vx.edges.size();
  write_annotations(os, gp.vertex, v);
}

// The whole text: the current part when the current position is valid,
// the target part when the target is.
inline std::string description(const Position& cur, const Position& tgt, const edge_model::view& v) {
  std::ostringstream os;
  if (cur.flags) describe_current(os, cur, v);
  if (tgt.flags) {
    // The leading line break ends the current part, which writes none itself.
    os << "\ndist: " << cur.point().dist_to(tgt.point()) << '\n';
    describe_target(os, tgt, v);
  }
  return os.str();
}

}  // namespace session_PRIV

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::update_description(const edge_model::view& v) {
  // The positions must already fit this view: model_apply re-places them before calling here,
  // since one left on a removed edge or vertex would throw.
  this->ui_set_description(session_PRIV::description(_cur_pos, _tgt_pos, v));
}

}  // namespace tulk::fix
