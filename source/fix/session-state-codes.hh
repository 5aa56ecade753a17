// SessionImpl: what the state table does when its states change (included
// by session-impl.hh): the actions it enables, the canvas cursor, the edit
// indicator and progress bar, and the view upkeep. Registered after the
// table's derived states; the first apply runs every code once, the last
// registered first. GUI thread.
#pragma once

#include <algorithm>

namespace tulk::fix {

namespace session_PRIV {
// The canvas cursors, as Qt::CursorShape numbers them.
enum : int { cursor_cross = 2, cursor_forbidden = 14, cursor_busy = 16 };
}  // namespace session_PRIV

// Registers callbacks that turn changes in _state_man into window updates and view upkeep. A
// setter stores its value and marks a primary state, and a later apply_changes runs the codes that
// name that primary or a derived state. Codes with a derived state receive its value as an
// argument and read other inputs from session members, so a member must be stored before the
// apply. From the slice codes down, the codes act only when _is_ready is nonzero, which keeps
// geometry and redraws idle before then.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::initialize_state_codes() {
  using arr = std::array<state_manager::secondary, 1>;
  auto& sm = _state_man;
  // Builds a code that switches a group of actions together, any nonzero value enabling them. The
  // names are kept as string_views beyond this call, so pass string literals, never temporary
  // strings.
  auto enable = [this](std::initializer_list<std::string_view> names) {
    return [this, names = std::vector<std::string_view>(names)](int v) {
      for (auto n : names) this->ui_enable_action(n, v != 0);
    };
  };
  sm.add_codes({}, arr{_hl_state}, [this](int v) { this->ui_enable_view_highlight(v); });
  // The lock state is listed besides _is_ready because the cursor also depends on _prelock_model,
  // which can change while the session stays ready. A ready session shows the cross at 0 and the
  // busy cursor otherwise: 1 while one search reads, -1 while a commit holds the lock.
  sm.add_codes({_st_model_lock}, arr{_is_ready}, [this](int ready) {
    using namespace session_PRIV;
    this->ui_canvas_cursor(!ready ? cursor_forbidden : _prelock_model.load() == 0 ? cursor_cross : cursor_busy);
  });
  sm.add_codes({}, arr{_is_ready}, enable({"goto_position", "next_error"}));
  sm.add_codes({}, arr{_can_goto_target}, enable({"goto_target"}));
  sm.add_codes({}, arr{_can_pick_current}, enable({"pick_current"}));
  sm.add_codes({}, arr{_can_create_neuron}, enable({"neuron_create"}));
  sm.add_codes({}, arr{_can_rename_neuron}, enable({"neuron_rename"}));
  sm.add_codes({}, arr{_can_remove_neuron}, enable({"neuron_remove"}));
  sm.add_codes({}, arr{_can_clear_state}, enable({"clear_state"}));
  sm.add_codes({}, arr{_can_resolve_error}, enable({"resolve_error"}));
  sm.add_codes({}, arr{_can_report_error}, enable({"report_error"}));
  sm.add_codes({}, arr{_can_raise_node}, enable({"raise_node"}));
  sm.add_codes({}, arr{_can_connect}, enable({"tracing_connect"}));
  sm.add_codes({}, arr{_can_extend}, enable({"tracing_extend", "tracing_branch"}));
  sm.add_codes({}, arr{_can_attach}, enable({"tracing_attach"}));
  sm.add_codes({}, arr{_can_end}, enable({"tracing_end", "tracing_end_as"}));
  sm.add_codes({}, arr{_can_delete}, enable({"tracing_delete"}));
  sm.add_codes({}, arr{_can_examine}, enable({"tracing_examine"}));
  sm.add_codes({}, arr{_is_ready}, enable({"file_props"}));
  sm.add_codes({}, arr{_is_ready}, enable({"view_data_only"}));
  sm.add_codes({}, arr{_is_ready}, enable({"view_slice"}));
  // The value is a bit set: 1 enables the global view, 2 the close-up and mixed views, and either
  // one the channels. So 2 leaves view_global off and enables the other three, and 3 enables all
  // four.
  sm.add_codes({}, arr{_view_avail}, [this](int v) {
    this->ui_enable_action("view_global", (v & 1) != 0);
    this->ui_enable_action("view_closeup", (v & 2) != 0);
    this->ui_enable_action("view_mixed", (v & 2) != 0);
    this->ui_enable_action("view_channels", v != 0);
  });
  sm.add_codes({}, arr{_is_open}, enable({"file_close"}));
  sm.add_codes({_st_stage}, [this] { this->ui_enable_action("file_open", _stage == SessionStage::Initial); });
  sm.add_codes({}, arr{_can_refresh}, enable({"view_refresh"}));
  sm.add_codes({}, arr{_can_edit}, [this](int v) { this->ui_indicate_can_edit(v); });
  // One bar serves both views, so it stays up until neither is loading. It restarts at 0 here, and
  // cubeFinished supplies the later values.
  sm.add_codes({_st_cube_loading}, [this] {
    const bool loading = _cube_loading[0] || _cube_loading[1];
    this->ui_progress(loading, 0);
  });
  sm.add_codes({_st_slice_mode}, arr{_is_ready}, [this](int ready) {
    if (ready && _slice_mode) _slice_delta = 0;
  });
  // The count is made signed before it is negated, since negating the unsigned value would wrap.
  // With 5 slices in total, a delta of 8 becomes 5 and one of -9 becomes -5.
  sm.add_codes({_st_slice_delta}, arr{_is_ready}, [this](int ready) {
    if (!ready) return;
    const auto t = static_cast<std::int32_t>(_total_slices);
    _slice_delta = std::clamp(_slice_delta, -t, t);
  });
  sm.add_codes({_st_closeup_info, _st_directions}, arr{_is_ready}, [this](int ready) {
    if (!ready || !_has_closeup) return;
    updateInsetCenter();
    updateMVPMatrices<2u>();
    updateZoomMinMax<1u>();
  });
  sm.add_codes({_st_global_info}, arr{_is_ready}, [this](int ready) {
    if (ready && _has_global) updateZoomMinMax<0u>();
  });
  // A zoom beyond its view's limits is pulled back before the matrices.
  sm.add_codes({_st_closeup_zoom, _st_scale, _st_directions}, arr{_is_ready}, [this](int ready) {
    if (ready && _has_closeup) updateZoom<1u>();
  });
  sm.add_codes({_st_global_zoom, _st_scale, _st_directions}, arr{_is_ready}, [this](int ready) {
    if (ready && _has_global) updateZoom<0u>();
  });
  sm.add_codes({_st_cur_pos}, arr{_is_ready}, [this](int ready) {
    if (ready) _pick_ray[0] = _pick_ray[1];
  });
  // The cube is tested as well, because switch_channel marks this state after dropping the cube,
  // when there is nothing to place.
  sm.add_codes({_st_closeup_cube, _st_cur_pos}, arr{_is_ready}, [this](int ready) {
    if (ready && _cubes[1]) updateCubeMatrix<1u>();
  });
  // The global cube feeds two matrices, 0 and 2, so both are refreshed together.
  sm.add_codes({_st_global_cube, _st_cur_pos}, arr{_is_ready}, [this](int ready) {
    if (!ready || !_cubes[0]) return;
    updateCubeMatrix<0u>();
    updateCubeMatrix<2u>();
  });
  // Only sets a flag, so several changes before the flag is next read cost no more than one.
  sm.add_codes({_st_model, _st_cur_pos, _st_view_mode, _st_highlight}, arr{_is_ready}, [this](int ready) {
    if (ready) _edges_dirty = true;
  });
  // A new state that affects the picture must be added to this list, or its change alone requests
  // no redraw.
  sm.add_codes({_st_closeup_info, _st_closeup_xfunc, _st_closeup_zoom, _st_cur_pos, _st_data_only, _st_directions,
                _st_global_cube, _st_closeup_cube, _st_global_xfunc, _st_global_zoom, _st_model, _st_path,
                _st_sel_nodes, _st_sel_rect, _st_scale, _st_slice_delta, _st_slice_mode, _st_tgt_pos, _st_view_mode},
               arr{_is_ready}, [this](int ready) {
                 if (ready) this->ui_update_canvas();
               });
}

}  // namespace tulk::fix
