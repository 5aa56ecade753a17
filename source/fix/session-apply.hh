// SessionImpl: committing staged changes to the view on the GUI thread,
// keeping the current and target positions on the graph, the texts of
// the window and the snapshot dump decision (included by session-impl.hh).
#pragma once

#include <sstream>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/model-sync.hh"

namespace tulk::fix {

namespace session_PRIV {
// Holds a flag for a scope: state changes marked meanwhile wait for the
// apply after it, so that no code reads the model under the updater.
class flag_scope {
 public:
  explicit flag_scope(bool& f) : _f(f) { _f = true; }
  ~flag_scope() { _f = false; }
  flag_scope(const flag_scope&) = delete;
  flag_scope& operator=(const flag_scope&) = delete;

 private:
  bool& _f;
};
}  // namespace session_PRIV

template <class Adapter, class GL>
bool SessionImpl<Adapter, GL>::model_apply(bool last) {
  TULK_INVARIANT(this->on_ui_thread());
  if (_load_failed) return false;
  std::uint64_t counted = 0;
  bool applied = true;
  {
    const session_PRIV::flag_scope updating(_updating);
    edge_model::updater up(_model);
    if (up.has_staged()) {
      applied = up.apply();
      if (applied) {
        canvas_model_changed(up._removed_edges);
        this->list_update(up);
        if (!last || _cur_fix.kind == FixPos::fix_keep) jumpToPosition(fix_pos(_cur_pos, _cur_anchor, up), up);
        if (!last || _tgt_fix.kind == FixPos::fix_keep) target_changed(fix_pos(_tgt_pos, _tgt_anchor, up), up);
      }
    }
    if (applied && last) {
      if (const node_id n = up.own_commit(); n != 0) {
        if (_cur_fix.kind != FixPos::fix_keep) {
          jumpToPosition(fix_pos(_cur_pos, _cur_fix, up, n), up);
          startDownloadCube();
        }
        if (_tgt_fix.kind != FixPos::fix_keep) target_changed(fix_pos(_tgt_pos, _tgt_fix, up, n), up);
      }
      _cur_anchor = anchor_of(_cur_pos, up);
      _tgt_anchor = anchor_of(_tgt_pos, up);
      update_description(up);
      update_model_stats(up);
      counted = _model.loaded_bytes().load();
    }
    if (last) _cur_fix = _tgt_fix = FixPos{};
  }
  _state_man.apply_changes();
  if (!applied) return false;
  if (!last) return true;
  if (counted <= 16'777'216) return true;
  // A dump covers the body only; with a tail it would claim commits it lacks.
  if (_hist.tail_tip() != 0) return true;
  // One dump at a time: each takes off what it counted.
  if (_dumping.exchange(true)) return true;
  print("state_cache cache overflow: ", counted, " dumping...");
  boost::asio::post(this->thread_pool(), [s = self(), c = _hist.body_count(), counted, path = get_state_cachepath()] {
    dump_snapshot(s->_model, c, counted, path);
    s->_dumping.store(false);
  });
  return true;
}

template <class Adapter, class GL>
anchor_id SessionImpl<Adapter, GL>::anchor_of(const Position& p, const edge_model::view& v) const {
  return fix::anchor_of(_model, p, v);
}

template <class Adapter, class GL>
Position SessionImpl<Adapter, GL>::fix_pos(const Position& p, const anchor_id& a, const edge_model::view& v) const {
  return fix::fix_pos(p, a, v);
}

template <class Adapter, class GL>
Position SessionImpl<Adapter, GL>::fix_pos(const Position& p, FixPos f, const edge_model::view& v,
                                           node_id first) const {
  return fix::fix_pos(p, f, v, first);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::jumpToPosition(const Position& p, const edge_model::view& v) {
  _cur_pos = p;
  canvas_set_current();
  canvas_clear_path();
  _cur_anchor = anchor_of(_cur_pos, v);
  _cur_fix = FixPos{};
  if (!_updating) _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::target_changed(const Position& p, const edge_model::view& v) {
  if (p.position == _tgt_pos.position && p.x == _tgt_pos.x && p.y == _tgt_pos.y && p.z == _tgt_pos.z &&
      p.flags == _tgt_pos.flags)
    return;
  change_tgt_pos(p);
  if (p.flags) {
    _sel_nodes.clear();
    _state_man.change({_st_sel_nodes});
  }
  _tgt_anchor = anchor_of(_tgt_pos, v);
  _tgt_fix = FixPos{};
  if (p.flags && p.position != 0) {
    const auto gp = p.graph_pos();
    node_id root = 0;
    if (gp.edge != 0) {
      if (const auto e = v._edges.find(gp.edge); e != v._edges.end()) root = e->second.root;
    } else if (const auto vx = v._vertices.find(gp.vertex); vx != v._vertices.end()) {
      root = vx->second.root;
    }
    if (root != 0) {
      _list_guard = false;
      this->list_select(root);
      _list_guard = true;
    }
  }
  if (!_updating) _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::change_tgt_pos(const Position& p) {
  _tgt_pos = p;
  _state_man.change({_st_tgt_pos});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_model_changed(const std::vector<std::uint32_t>& removed) {
  _state_man.change({_st_model});
  // A removed edge's slot goes back to the pool; the lists that still
  // name it are rebuilt before the next frame or pick.
  for (const auto id : removed) {
    const auto it = _edge_slots.find(id);
    if (it == _edge_slots.end()) continue;
    if (_gl.ready) _gl.pool.release(it->second);
    _edge_slots.erase(it);
  }
  _edges_dirty = true;
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_clear_path() {
  if (_path.nodes.empty()) return;
  _path.nodes.clear();
  _state_man.change({_st_path});
  _gl_state_man.change({_gl_st_path});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::update_model_stats(const edge_model::view& v) {
  const std::string text = str_glue("Number of commits: ", _hist.body_count(), "/", _hist.tail_tip(),
                                    "\nNumber of nodes: ", v._nodes.size(), "\nNumber of vertices: ",
                                    v._vertices.size(), "\nNumber of edges: ", v._edges.size(),
                                    "\nNumber of annotations: ", v._props.size(), "\n")
                               .str();
  this->ui_set_statistics(text);
}

}  // namespace tulk::fix

#include "fix/session-description.hh"
