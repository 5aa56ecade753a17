// SessionImpl: Delete (included by session-impl.hh). With a node selection
// it removes the selected nodes and every link that touches one; without,
// the stretch of one edge between the current and the target position.
// One del_patch_ with the removed nodes' properties; no position fix, so
// the positions are re-placed on their anchors afterwards.
//
// Threads: GUI thread; the fiber owns the list and the properties.
// Errors: as every commit (finish_submission); nothing to delete is no
// error.
#pragma once

#include "corelib/print.hh"
#include "fix/delete-list.hh"
#include "fix/sub-edge.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_delete() {
  future<submit_pair> f = start_delete();
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_delete(std::move(r)); });
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_delete() -> future<submit_pair> {
  if (!_state_man.get(_can_delete)) return {};
  delete_list l;
  std::vector<std::pair<node_id, std::string>> props;
  {
    auto r = _model.lock_read();
    const sub_edge se = get_sub_edge(_cur_pos, _tgt_pos, r);
    if (!_sel_nodes.empty()) {
      l = delete_list_of_selection(r, _sel_nodes);
    } else {
      if (se.edge == 0 || se.cur_index == se.tgt_index) return {};
      print("del edge: ", se.edge, ":", se.cur_index, ".", se.tgt_index);
      l = delete_list_of_stretch(r, se, _cur_pos, _tgt_pos);
    }
    // A selection the model no longer holds at all.
    if (l.nodes.empty()) return {};
    props = delete_props(r, l.removed);
  }
  set_prelock(-1);
  return spawn_submission([nodes = std::move(l.nodes), props = std::move(props)](SessionImpl& s,
                                                                                 fiber_ctx& ctx) mutable {
    for (const auto& [n, key] : props) print("del prop: ", std::uint32_t{n}, ":", key);
    for (const node_id n : nodes) print("del node: ", std::uint32_t{n});
    return s.submit_commit(ctx, delta<del_patch_>{std::move(props), std::move(nodes)});
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_delete(likely<submit_pair>&& outcome) {
  finish_submission(std::move(outcome), false, [this](const submit_pair& r) {
    if (r.first != SubmitRes::Accepted || _sel_nodes.empty()) return;
    _sel_nodes.clear();
    _state_man.change({_st_sel_nodes});
  });
}

}  // namespace tulk::fix
