// SessionImpl: the state table's derived states (included by
// session-impl.hh): yes-or-no answers computed from the session's state on
// demand and cached until one of their states is marked. The commands read
// the one that enables them and do nothing at 0. GUI thread.
#pragma once

namespace tulk::fix {

// Registers yes-or-no and small-code answers with the state table, each as a lambda plus the
// states and earlier answers it depends on. They form a chain: the stage gives _is_ready, a hidden
// highlight adds _ready_no_hl, a free model adds _can_edit, and most edit commands add one
// condition of their own. A handle must be assigned before a later line puts it in arr, because
// arr copies its value at that moment. A state missing from a list would leave a stale cached
// answer.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::initialize_secondaries() {
  using arr = std::array<state_manager::secondary, 1>;
  auto& sm = _state_man;
  const auto prelock = [this] { return _prelock_model.load(); };
  const auto tgt_set = [this] { return _tgt_pos.flags != 0; };
  _is_ready = sm.add_secondary({_st_stage}, [this] { return _stage == SessionStage::Ready ? 1 : 0; });
  _ready_no_hl = sm.add_secondary({_st_stage, _st_highlight}, arr{_is_ready},
                                  [this](int ready) { return ready && !_highlight_shown ? 1 : 0; });
  // Needs the lock count at exactly 0: -1 (held by a refresh) and 1 or more (readers such as the
  // detailed statistics) both give 0.
  _can_edit = sm.add_secondary({_st_model_lock}, arr{_ready_no_hl},
                               [prelock](int ok) { return ok && prelock() == 0 ? 1 : 0; });
  // Three answers: 0 while a highlight is shown, whatever the lock; 1 when none is shown and the
  // model is free; -1 otherwise.
  _hl_state = sm.add_secondary({_st_highlight, _st_model_lock}, arr{_is_ready}, [this, prelock](int ready) {
    if (!ready) return -1;
    if (_highlight_shown) return 0;
    return prelock() == 0 ? 1 : -1;
  });
  _can_goto_target = sm.add_secondary({_st_tgt_pos}, arr{_is_ready}, [tgt_set](int r) { return r && tgt_set() ? 1 : 0; });
  _can_pick_current =
      sm.add_secondary({_st_cur_pos}, arr{_is_ready}, [this](int r) { return r && _cur_pos.flags ? 1 : 0; });
  const auto edit_and_target = [tgt_set](int e) { return e && tgt_set() ? 1 : 0; };
  _can_create_neuron = sm.add_secondary({_st_tgt_pos}, arr{_can_edit}, edit_and_target);
  _can_rename_neuron = sm.add_secondary({_st_list_sel}, arr{_can_edit}, [this](int e) { return e && _list_sel ? 1 : 0; });
  _can_remove_neuron = sm.add_secondary({_st_list_sel}, arr{_can_edit}, [this](int e) { return e && _list_sel ? 1 : 0; });
  _can_clear_state = sm.add_secondary({_st_tgt_pos}, arr{_can_edit}, edit_and_target);
  _can_resolve_error = sm.add_secondary({_st_tgt_pos}, arr{_can_edit}, edit_and_target);
  _can_report_error = sm.add_secondary({_st_tgt_pos}, arr{_can_edit}, edit_and_target);
  _can_raise_node = sm.add_secondary({_st_tgt_pos}, arr{_can_edit}, edit_and_target);
  // Builds on _ready_no_hl, not _can_edit, so readers of the model don't block it: a lock count of
  // 2 passes, -1 doesn't. The cube of the current view must exist and have finished loading.
  _can_connect = sm.add_secondary({_st_cube_loading, _st_model_lock, _st_path_lock, _st_tgt_pos, _st_cur_pos,
                                   _st_view_mode, _st_closeup_cube, _st_global_cube},
                                  arr{_ready_no_hl}, [this, prelock, tgt_set](int ok) {
                                    if (!ok || prelock() == -1 || _prelock_path != 0) return 0;
                                    if (!_cur_pos.flags || !tgt_set()) return 0;
                                    const std::size_t view = _view_mode == ViewMode::global ? 0 : 1;
                                    return _cubes[view] && !_cube_loading[view] ? 1 : 0;
                                  });
  _can_extend = sm.add_secondary({_st_path_lock, _st_path}, arr{_can_edit},
                                 [this](int e) { return e && _prelock_path == 0 && _path.size() >= 2 ? 1 : 0; });
  _can_attach = sm.add_secondary({_st_path_lock, _st_path}, arr{_can_edit}, [this](int e) {
    return e && _prelock_path == 0 && _path.size() >= 2 && _path_right_linked ? 1 : 0;
  });
  _can_end = sm.add_secondary({}, arr{_can_edit}, [](int e) { return e ? 1 : 0; });
  // A stretch of one edge between the two positions, or a node selection.
  const auto stretch_or_selection = [this](int e) {
    if (!e) return 0;
    if (!_sel_nodes.empty()) return 1;
    if (!_cur_pos.flags || !_tgt_pos.flags) return 0;
    // With no nodes selected, edge 7 at indexes 3 and 9 gives 1; equal indexes, different edges or
    // edge 0 give 0.
    const auto a = _cur_pos.graph_pos(), b = _tgt_pos.graph_pos();
    return a.edge != 0 && a.edge == b.edge && a.index() != b.index() ? 1 : 0;
  };
  _can_delete = sm.add_secondary({_st_model, _st_cur_pos, _st_tgt_pos, _st_sel_nodes}, arr{_can_edit},
                                 stretch_or_selection);
  _can_examine = sm.add_secondary({_st_model, _st_cur_pos, _st_tgt_pos, _st_sel_nodes}, arr{_can_edit},
                                  stretch_or_selection);
  // A bit mask: 1 for global, 2 for closeup, 3 for both. It lists no state of its own, so
  // fill_channels must set both flags before the stage becomes Ready.
  _view_avail = sm.add_secondary({}, arr{_is_ready}, [this](int r) {
    return r ? (_has_global ? 1 : 0) | (_has_closeup ? 2 : 0) : 0;
  });
  _is_open = sm.add_secondary({_st_stage}, [this] { return _stage != SessionStage::Initial ? 1 : 0; });
  // Unlike _can_edit, a shown highlight doesn't prevent a refresh.
  _can_refresh = sm.add_secondary({_st_model_lock}, arr{_is_ready}, [prelock](int r) { return r && prelock() == 0 ? 1 : 0; });
}

}  // namespace tulk::fix
