// SessionImpl: End and End as (included by session-impl.hh). On a
// terminal node without an end state they commit "state=" and the text;
// on any other node they move on to the next node to proofread and run the
// automatic selection there (autosel.hh), committing nothing.
//
// Threads: GUI thread; the commit's fiber uses only values copied here.
// Errors: as every commit (finish_submission); nothing to do is no error.
#pragma once

#include "fix/graph/graph-search.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_end() {
  future<submit_pair> f = start_end_as("end");
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_terminal(std::move(r)); });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_end_as(std::string&& state) {
  if (!_state_man.get(_can_end)) return;
  future<submit_pair> f = start_end_as(std::move(state));
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_terminal(std::move(r)); });
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_end_as(std::string&& state) -> future<submit_pair> {
  if (!_state_man.get(_can_end)) return {};
  auto r = _model.lock_read();
  const node_id n = node_at(_cur_pos, r);
  const auto gp = _cur_pos.graph_pos();
  bool terminal = false;
  if (n != 0 && gp.edge == 0)
    if (const auto vx = r._vertices.find(n); vx != r._vertices.end())
      terminal = vx->second.edges.size() <= 1 && !r._props.contains(prop_id{n, "state"});
  if (terminal) {
    set_prelock(-1);
    return spawn_submission([d = end_state_delta(n, _cur_pos, state)](SessionImpl& s, fiber_ctx& ctx) mutable {
      return s.submit_commit(ctx, std::move(d));
    });
  }
  const node_id m = find_next_node(r, n, _cur_pos.point());
  if (m == 0) return {};
  jumpToPosition(locate_node(Position{}, m, r), r);
  target_changed(Position{}, r);
  autosel_for_proofread(r);
  update_description(r);
  startDownloadCube();
  _state_man.apply_changes();
  return {};
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_terminal(likely<submit_pair>&& outcome) {
  finish_submission(std::move(outcome), false, [](const submit_pair&) {});
}

// The caller holds a read lock of the model and applies the marked states.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::autosel_for_proofread(const edge_model::view& v) {
  sel_proofread_nodes(
      v, _cur_pos, [this, &v](const Position& p) { target_changed(p, v); },
      [this](std::vector<std::pair<node_id, node_attr>>&& sel) {
        _sel_nodes = std::move(sel);
        _state_man.change({_st_sel_nodes});
      },
      closeup_boundary(), _autosel_len);
}

template <class Adapter, class GL>
boundary_checker SessionImpl<Adapter, GL>::closeup_boundary() const {
  if (_closeup_ch == 0 || _closeup_ch > _cube_infos.size() || !_cubes[1]) return {};
  return boundary_checker(_cube_infos[_closeup_ch - 1].xform, _closeup_offset, _cubes[1].sizes());
}

}  // namespace tulk::fix
