// SessionImpl: Examine (included by session-impl.hh). Marks the unexamined
// nodes of the node selection, or without one of the stretch between the
// current and the target position, with one proofread_ commit. After a
// stretch the former target node becomes the current one; then the
// automatic selection offers the next stretch. Select, examine, move on.
//
// Threads: GUI thread; the fiber owns the ids.
// Errors: as every commit (finish_submission); nothing left to mark is no
// error (a stretch still moves on to its target).
#pragma once

#include "fix/annotation-deltas.hh"
#include "fix/sub-edge.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_examine() {
  future<submit_pair> f = start_examine();
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_examine(std::move(r)); });
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_examine() -> future<submit_pair> {
  if (!_state_man.get(_can_examine)) return {};
  const bool selection = !_sel_nodes.empty();
  examine_list l;
  {
    auto r = _model.lock_read();
    l = selection ? examine_selection(r, _sel_nodes) : examine_stretch(r, get_sub_edge(_cur_pos, _tgt_pos, r));
    if (l.nodes.empty()) {
      if (!selection) {
        // Everything here is examined already: move on to the target.
        jumpToPosition(Position(_tgt_pos), r);
        target_changed(Position{}, r);
        update_description(r);
        startDownloadCube();
      }
      _state_man.apply_changes();
      return {};
    }
  }
  set_prelock(-1);
  _cur_fix = selection ? FixPos{} : FixPos{FixPos::fix_node, l.target};
  _tgt_fix = FixPos{FixPos::fix_clear, 0};
  return spawn_submission([nodes = std::move(l.nodes)](SessionImpl& s, fiber_ctx& ctx) mutable {
    return s.submit_commit(ctx, delta<proofread_>{std::move(nodes)});
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_examine(likely<submit_pair>&& outcome) {
  bool finished = false;
  finish_submission(std::move(outcome), false, [this, &finished](const submit_pair& r) {
    finished = true;
    canvas_clear_path();
    if (r.first == SubmitRes::Accepted && !_sel_nodes.empty()) {
      _sel_nodes.clear();
      _state_man.change({_st_sel_nodes});
    }
  });
  // A staging that failed (its box shown) leaves the model held.
  if (!finished && _prelock_model.load() != 0) return;
  {
    auto r = _model.lock_read();
    autosel_for_proofread(r);
    update_description(r);
  }
  _state_man.apply_changes();
}

}  // namespace tulk::fix
