// SessionImpl: the window's view operations and the view state's setters
// (included by session-impl.hh). The canvas issues fill in the painting,
// picking and GL parts; here the operations of the window do nothing and
// the setters store their value and mark its state, leaving the apply to
// the caller. GUI thread only.
#pragma once

#include <cmath>
#include <limits>

#include "fix/catalog-load.hh"

namespace tulk::fix {

// The state table: the enabling states, then the window's codes.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::initialize_states() {
  initialize_guards();
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_current() {
  _state_man.change({_st_cur_pos});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_closeup_info() {
  _state_man.change({_st_closeup_info});
  _gl_state_man.change({_gl_st_closeup_info});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_closeup_xfunc(double lo, double hi) {
  _xfunc[1] = {lo, hi};
  _state_man.change({_st_closeup_xfunc});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_closeup_zoom(double zoom) {
  _zoom[1] = zoom;
  _state_man.change({_st_closeup_zoom});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_global_info() {
  _state_man.change({_st_global_info});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_global_xfunc(double lo, double hi) {
  _xfunc[0] = {lo, hi};
  _state_man.change({_st_global_xfunc});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_global_zoom(double zoom) {
  _zoom[0] = zoom;
  _state_man.change({_st_global_zoom});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_view_mode() {
  _state_man.change({_st_view_mode});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_data_only() {
  _state_man.change({_st_data_only});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_directions() {
  _state_man.change({_st_directions});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_slice_mode() {
  _state_man.change({_st_slice_mode});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_slice_pars() {
  _state_man.change({_st_slice_pars});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::toggle_highlight(bool shown) {
  _highlight_shown = shown;
  _state_man.change({_st_highlight});
}

// The centre of a channel's image, off the graph.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::calc_center(Position& p, std::uint64_t channel) {
  if (channel == 0 || channel > _cube_infos.size()) return;
  const cube_info& c = _cube_infos[channel - 1];
  const auto w = c.xform.to_world({c.sizes[0] / 2.0, c.sizes[1] / 2.0, c.sizes[2] / 2.0});
  const node_attr a(w[0], w[1], w[2]);
  p = Position{0, a.ipos[0], a.ipos[1], a.ipos[2], 1};
  if (&p == &_cur_pos) canvas_set_current();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::startDownloadCube() {
  if (!_cube_builder || !_cur_pos.flags) return;
  const std::array<double, 3> w{_cur_pos.point().x(), _cur_pos.point().y(), _cur_pos.point().z()};
  if (_closeup_ch && _cube_builder->build(static_cast<unsigned>(_closeup_ch), _cube_infos[_closeup_ch - 1], w,
                                          false, nullptr, false))
    _cube_loading[1] = true;
  if (_global_ch && !_cubes[0] && !_cube_loading[0]) {
    _cube_builder->build(static_cast<unsigned>(_global_ch), _cube_infos[_global_ch - 1]);
    _cube_loading[0] = true;
  }
  _state_man.change({_st_cube_loading});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::wait_cubes() {
  std::weak_ptr<SessionImpl> weak = self();
  _cube_builder->async_wait([weak](const std::error_code& ec, int progress) {
    if (auto s = weak.lock()) s->cubeFinished(ec, progress);
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::cubeFinished(const std::error_code& ec, int progress) {
  if (ec) print("cube error: ", ec.message());
  for (auto out = _cube_builder->get(); out.cube || !out.url.empty(); out = _cube_builder->get()) {
    const std::size_t view = out.channel == _closeup_ch ? 1 : out.channel == _global_ch ? 0 : 2;
    if (view == 2) continue;
    _cube_loading[view] = false;
    if (!out.cube) continue;
    cube_info& info = _cube_infos[out.channel - 1];
    if (info.range[0] == 0 && info.range[1] == 0) info.range = voxel_type_range(out.cube.type());
    _cubes[view] = std::move(out.cube);
    if (view == 1) {
      _state_man.change({_st_closeup_cube});
      _gl_state_man.change({_gl_st_closeup_cube});
    } else {
      _state_man.change({_st_global_cube});
      _gl_state_man.change({_gl_st_global_cube});
    }
  }
  (void)progress;
  _state_man.change({_st_cube_loading});
  _state_man.apply_changes();
  wait_cubes();
}

// The window's view operations: painting, picking and GL come with the
// canvas.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::change_total_slices(std::int32_t) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::change_shown_slices(std::int32_t) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::toggle_slice(bool) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::toggle_data_only(bool) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::xfunc_global_changed(double, double) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::xfunc_closeup_changed(double, double) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::activate_global_view() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::activate_closeup_view() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::select_closeup_changed(std::uint32_t) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::select_global_changed(std::uint32_t) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::change_scale(std::int32_t) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::save_img(std::string&&) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::init_opengl(std::int32_t, std::int32_t, std::int32_t) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::deinit_opengl() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_resize(std::int32_t, std::int32_t) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_scale_factor_changed(std::int32_t) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_render() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_pressed(std::int32_t, double, double, bool, bool, bool, bool) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_released(std::int32_t, double, double) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_motion(double, double) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_scroll(double) {}

}  // namespace tulk::fix
