// SessionImpl: the enabling states of the editor's state table (included
// by session-impl.hh). Each is a secondary of _state_man, computed when
// read and cached until one of its primaries is marked; the commands read
// theirs and do nothing at 0, the window's codes (session-view.hh) enable
// the actions from them. GUI thread only.
//
// The stretch states read the model under its read lock, so no code may
// read them while an updater is open (model_apply applies the marked
// states after its updater ends).
#pragma once

#include <array>

#include "fix/sub-edge.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::initialize_guards() {
  using sec = state_manager::secondary;
  auto& sm = _state_man;
  _is_ready = sm.add_secondary({_st_stage}, [this] { return _stage == SessionStage::Ready ? 1 : 0; });
  _ready_no_hl = sm.add_secondary({_st_stage, _st_highlight}, std::array<sec, 1>{_is_ready},
                                  [this](int ready) { return ready && !_highlight_shown ? 1 : 0; });
  _can_edit = sm.add_secondary({_st_model_lock}, std::array<sec, 1>{_ready_no_hl},
                               [this](int free_view) { return free_view && _prelock_model.load() == 0 ? 1 : 0; });
  _hl_state = sm.add_secondary({_st_highlight, _st_model_lock}, std::array<sec, 1>{_is_ready}, [this](int ready) {
    if (!ready) return -1;
    if (_highlight_shown) return 0;
    return _prelock_model.load() == 0 ? 1 : -1;
  });
  _can_goto_target = sm.add_secondary({_st_tgt_pos}, std::array<sec, 1>{_is_ready},
                                      [this](int ready) { return ready && _tgt_pos.flags ? 1 : 0; });
  _can_pick_current = sm.add_secondary({_st_cur_pos}, std::array<sec, 1>{_is_ready},
                                       [this](int ready) { return ready && _cur_pos.flags ? 1 : 0; });
  const auto on_target = [this](int edit) { return edit && _tgt_pos.flags ? 1 : 0; };
  const auto on_neuron = [this](int edit) { return edit && _list_sel != 0 ? 1 : 0; };
  _can_create_neuron = sm.add_secondary({_st_tgt_pos}, std::array<sec, 1>{_can_edit}, on_target);
  _can_rename_neuron = sm.add_secondary({_st_list_sel}, std::array<sec, 1>{_can_edit}, on_neuron);
  _can_remove_neuron = sm.add_secondary({_st_list_sel}, std::array<sec, 1>{_can_edit}, on_neuron);
  _can_clear_state = sm.add_secondary({_st_tgt_pos}, std::array<sec, 1>{_can_edit}, on_target);
  _can_resolve_error = sm.add_secondary({_st_tgt_pos}, std::array<sec, 1>{_can_edit}, on_target);
  _can_report_error = sm.add_secondary({_st_tgt_pos}, std::array<sec, 1>{_can_edit}, on_target);
  _can_raise_node = sm.add_secondary({_st_tgt_pos}, std::array<sec, 1>{_can_edit}, on_target);
  _can_connect = sm.add_secondary(
      {_st_cube_loading, _st_model_lock, _st_path_lock, _st_tgt_pos, _st_cur_pos, _st_view_mode, _st_closeup_cube,
       _st_global_cube},
      std::array<sec, 1>{_ready_no_hl}, [this](int free_view) {
        if (!free_view || _prelock_model.load() == -1 || _prelock_path != 0) return 0;
        if (!_cur_pos.flags || !_tgt_pos.flags) return 0;
        const std::size_t view = _view_mode == ViewMode::global ? 0 : 1;
        return _cubes[view] && !_cube_loading[view] ? 1 : 0;
      });
  const auto path_ready = [this](int edit) { return edit && _prelock_path == 0 && _path.nodes.size() >= 2; };
  _can_extend = sm.add_secondary({_st_path_lock, _st_path}, std::array<sec, 1>{_can_edit},
                                 [path_ready](int edit) { return path_ready(edit) ? 1 : 0; });
  _can_attach = sm.add_secondary({_st_path_lock, _st_path}, std::array<sec, 1>{_can_edit}, [this, path_ready](int edit) {
    return path_ready(edit) && (_path.right.node != 0 || _path.right.node2 != 0) ? 1 : 0;
  });
  _can_end = sm.add_secondary({}, std::array<sec, 1>{_can_edit}, [](int edit) { return edit ? 1 : 0; });
  // _can_edit first: the stretch is looked for only when editing is free.
  const auto stretch = [this](int edit) { return edit ? stretch_state() : 0; };
  _can_delete = sm.add_secondary({_st_model, _st_cur_pos, _st_tgt_pos, _st_sel_nodes}, std::array<sec, 1>{_can_edit},
                                 stretch);
  _can_examine = sm.add_secondary({_st_model, _st_cur_pos, _st_tgt_pos, _st_sel_nodes},
                                  std::array<sec, 1>{_can_edit}, stretch);
  _view_avail = sm.add_secondary({}, std::array<sec, 1>{_is_ready}, [this](int ready) {
    if (!ready) return 0;
    return (_has_global ? 1 : 0) | (_has_closeup ? 2 : 0);
  });
  _is_open = sm.add_secondary({_st_stage}, [this] { return _stage != SessionStage::Initial ? 1 : 0; });
  _can_refresh = sm.add_secondary({_st_model_lock}, std::array<sec, 1>{_is_ready},
                                  [this](int ready) { return ready && _prelock_model.load() == 0 ? 1 : 0; });
}

// A selection, or a stretch of one edge between the current and the
// target position.
template <class Adapter, class GL>
int SessionImpl<Adapter, GL>::stretch_state() {
  TULK_INVARIANT(!_updating);
  if (!_sel_nodes.empty()) return 1;
  auto r = _model.lock_read();
  return get_sub_edge(_cur_pos, _tgt_pos, r).edge != 0 ? 1 : 0;
}

}  // namespace tulk::fix
