// SessionImpl: the highlight commands (included by session-impl.hh). A
// highlight sets one structure off from the rest: the model computes the
// shown sets on the pool under a loader, the GUI thread applies them. From
// the command until highlight_reset the session holds _prelock_model at -1
// and the highlight-shown flag, so no edit, load or refresh can start; a
// failed computation stays in that state too, and the reset leads back.
#pragma once

#include <boost/asio/post.hpp>

#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk::fix {

// The edge to start from: the target's edge; at a target vertex the last
// of its edges that the current position lies on (or ends at), else its
// first edge; 0 when there is none.
template <class Adapter, class GL>
std::uint32_t SessionImpl<Adapter, GL>::highlight_start_edge() {
  auto r = _model.lock_read();
  const auto t = _tgt_pos.graph_pos();
  if (t.edge != 0) return t.edge;
  if (t.vertex == 0) return 0;
  const auto vx = r._vertices.find(t.vertex);
  if (vx == r._vertices.end() || vx->second.edges.empty()) return 0;
  const auto& list = vx->second.edges;
  const auto c = _cur_pos.graph_pos();
  std::uint32_t match = 0;
  for (const auto& [eid, right] : list) {
    if (c.edge != 0) {
      if (eid == c.edge) match = eid;
    } else if (c.vertex != 0) {
      const auto e = r._edges.find(eid);
      if (e != r._edges.end() && (e->second.left == c.vertex || e->second.right == c.vertex)) match = eid;
    }
  }
  return match != 0 ? match : list.front().first;
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::highlight_loop() {
  if (_state_man.get(_hl_state) != 1) return;
  const std::uint32_t eid = highlight_start_edge();
  start_highlight("highlight loop error", [eid](edge_model::loader& ld) { return ld.highlight_loop(eid); });
  print(1, "highlight loop: ", eid);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::highlight_neuron(std::int32_t direction) {
  if (_state_man.get(_hl_state) != 1) return;
  const std::uint32_t eid = highlight_start_edge();
  if (eid == 0) return;
  start_highlight("highlight loop error",
                  [eid, direction](edge_model::loader& ld) { return ld.highlight_neuron(eid, direction); });
  print(1, "highlight neuron: ", eid, " ", direction);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::highlight_raised() {
  if (_state_man.get(_hl_state) != 1) return;
  if (!_model.lock_read()._raised) return;
  start_highlight("highlight raised error", [](edge_model::loader& ld) { return ld.highlight_raised(); });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::highlight_orphan() {
  if (_state_man.get(_hl_state) != 1) return;
  const std::uint32_t eid = highlight_start_edge();
  if (eid == 0) return;
  {
    auto r = _model.lock_read();
    const auto e = r._edges.find(eid);
    if (e == r._edges.end() || e->second.root != 0) return;
  }
  start_highlight("highlight orphan error", [eid](edge_model::loader& ld) { return ld.highlight_orphan(eid); });
}

// Holds the model and shows the highlight state at once; the computation
// follows on the pool, its application on the GUI thread.
template <class Adapter, class GL>
template <class Op>
void SessionImpl<Adapter, GL>::start_highlight(const char* failure, Op&& op) {
  _prelock_model.store(-1);
  _state_man.change({_st_model_lock});
  toggle_highlight(true);
  _state_man.apply_changes();
  promise<bool> p;
  future<bool> f = p.get_future();
  boost::asio::post(this->thread_pool(), [s = self(), p = std::move(p), op = std::forward<Op>(op)]() mutable {
    TULK_INVARIANT(s->thread_pool().get_executor().running_in_this_thread());
    bool shown = false;
    try {
      edge_model::loader ld(s->_model);
      shown = op(ld);
    } catch (...) {
      std::move(p).set_error(std::current_exception());
      return;
    }
    std::move(p).set(std::move(shown));
  });
  std::move(f).async_wait(this->ui_executor(), [s = self(), failure](likely<bool>&& r) {
    s->finish_highlight(std::move(r), failure);
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_highlight(likely<bool>&& outcome, const char* failure) {
  if (!outcome.has_value())
    this->critical_error("Error", failure, "ec");
  else if (!outcome.value())
    this->critical_error("Error", failure, "");
  if (!model_apply(true)) this->critical_error("Error", "model apply error", "");
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::highlight_reset() {
  if (_state_man.get(_hl_state) != 0) return;
  TULK_INVARIANT(this->on_ui_thread());
  {
    const session_PRIV::flag_scope updating(_updating);
    edge_model::updater up(_model);
    up.reset_filter();
    if (!up.apply()) this->critical_error("Error", "model reset highlight error", "");
    canvas_model_changed(up._removed_edges);
  }
  _prelock_model.store(0);
  _state_man.change({_st_model_lock});
  toggle_highlight(false);
  _state_man.apply_changes();
}

}  // namespace tulk::fix
