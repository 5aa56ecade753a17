// SessionImpl: jumps and selections (included by session-impl.hh): going
// to a typed node or point, to the next annotation that needs work, to the
// target; the neuron chosen in the list; the noise selection. They change
// the view state only, never the model, and take no pre-lock; they read
// the model under its read lock on the GUI thread.
#pragma once

#include <boost/asio/post.hpp>

#include <cmath>
#include <memory>

#include "corelib/print.hh"
#include "fix/graph/graph-search.hh"
#include "fix/input-text.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::jump(const Position& p, const edge_model::view& v) {
  jumpToPosition(p, v);
  update_description(v);
  startDownloadCube();
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::goto_position(std::string_view text) {
  if (!_state_man.get(_is_ready) || text.empty()) return;
  auto r = _model.lock_read();
  if (text[0] == '@') {
    if (const auto n = parse_node_text(text)) {
      // locate_node gives a position off the graph for a node it lacks.
      const Position p = locate_node(Position{}, *n, r);
      if (p.position != 0) return jump(p, r);
    }
  } else if (text[0] == '(') {
    if (const auto pt = parse_point_text(text)) {
      const node_attr a((*pt)[0], (*pt)[1], (*pt)[2]);
      return jump(Position{0, a.ipos[0], a.ipos[1], a.ipos[2], 1}, r);
    }
  }
  print(1, "wrong input");
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::goto_next_error() {
  if (!_state_man.get(_is_ready)) return;
  auto r = _model.lock_read();
  const node_id n = find_next_error(r, node_at(_cur_pos, r), _cur_pos.point());
  if (n == 0) return;
  const Position p = locate_node(Position{}, n, r);
  if (p.position == 0) return;  // a node the tables lack
  jump(p, r);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::goto_target() {
  if (!_tgt_pos.flags) return;
  auto r = _model.lock_read();
  jump(Position(_tgt_pos), r);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::select_node(node_id n) {
  _list_sel = n;
  _state_man.change({_st_list_sel});
  // The list's echo of the session's own row selection posts no jump. The
  // jump is for a live window: it keeps no session whose window closed.
  if (_list_guard) {
    std::weak_ptr<SessionImpl> weak = self();
    boost::asio::post(this->ui_executor(), [weak, n] {
      if (auto s = weak.lock()) s->select_node_task(n);
    });
  }
  // The list may echo a selection made under model_apply's updater.
  if (!_updating) _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::select_node_task(node_id n) {
  auto r = _model.lock_read();
  const auto vx = r._vertices.find(n);
  if (n == 0 || vx == r._vertices.end()) return;
  target_changed(Position::at(edge_model::position::of_vertex(n), vx->second.attr), r);
  update_description(r);
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::set_target(const Position& p) {
  auto r = _model.lock_read();
  // A pick from a frame drawn before the model changed may name an edge,
  // node or vertex the model has lost since: it is no target.
  const auto g = p.graph_pos();
  if (g.edge != 0) {
    const auto e = r._edges.find(g.edge);
    if (e == r._edges.end() || g.index() >= e->second.nodes.size()) return;
  } else if (g.vertex != 0 && r._vertices.find(g.vertex) == r._vertices.end()) {
    return;
  }
  target_changed(p, r);
  update_description(r);
}

// Short loose fragments: unrooted, not raised, hanging on a free end,
// without an end state at either end, unexamined, at most max_nodes points
// and max_len long. Shared branch vertices stay out of the selection.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::select_noise(std::string_view text) {
  const auto bounds = parse_noise_text(text);
  if (!bounds) {
    print(1, "wrong input");
    return;
  }
  const auto [max_nodes, max_len] = *bounds;
  std::vector<std::pair<node_id, node_attr>> list;
  {
    auto r = _model.lock_read();
    std::size_t kept = 0;
    const auto has_state = [&](node_id n) { return r._props.contains(prop_id{n, "state"}); };
    for (const auto& [eid, e] : r._edges) {
      if (e.root != 0 || e.raised) continue;
      const auto lv = r._vertices.find(e.left);
      const auto rv = r._vertices.find(e.right);
      if (lv == r._vertices.end() || rv == r._vertices.end()) continue;
      const bool left_shared = lv->second.edges.size() >= 2, right_shared = rv->second.edges.size() >= 2;
      if (left_shared && right_shared) continue;
      if (e.nodes.size() > max_nodes) continue;
      if (has_state(e.left) || has_state(e.right)) continue;
      list.resize(kept);
      std::size_t examined = 0;
      double len = 0;
      for (std::size_t i = 0; i < e.nodes.size(); ++i) {
        const node_attr& a = e.points[i];
        list.emplace_back(e.nodes[i], a);
        if (a.misc & misc_examined) ++examined;
        if (i > 0) {
          const node_attr& b = e.points[i - 1];
          len += std::hypot(a.x() - b.x(), a.y() - b.y(), a.z() - b.z());
        }
      }
      if (left_shared) list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept));
      if (examined != 0 || len > max_len) continue;
      if (right_shared) list.pop_back();
      kept = list.size();
    }
    list.resize(kept);
  }
  change_tgt_pos(Position{});
  _tgt_anchor = {};  // or the next application would bring the target back
  _sel_nodes = std::move(list);
  _state_man.change({_st_sel_nodes});
  _state_man.apply_changes();
}

}  // namespace tulk::fix
