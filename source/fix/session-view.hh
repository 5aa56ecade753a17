// SessionImpl: the window's view operations and the view state's setters
// (included by session-impl.hh). The slots store what the window chose and
// apply the state changes; the setters store their value and mark its
// state, leaving the apply to the caller. The cubes a view needs are asked
// of the cube builder here and taken over when they arrive. GUI thread
// only.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "fix/catalog-load.hh"
#include "fix/image-export.hh"

namespace tulk::fix {

// The state table: the enabling states, then the window's codes; the GL
// table's codes stay queued until the first frame.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::initialize_states() {
  // The guards come first because the codes name derived states such as _is_ready. The apply comes
  // last, so that its first run finds every code registered.
  initialize_guards();
  initialize_state_codes();
  initialize_gl_states();
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_current() {
  // The caller has already written _cur_pos. At the next apply this mark refreshes the pick ray,
  // the cube matrices, the edges and the canvas.
  _state_man.change({_st_cur_pos});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_closeup_info() {
  // Both tables are marked, since the close-up's info feeds the window's upkeep as well as a GL
  // state. The global counterpart marks only the window's table.
  _state_man.change({_st_closeup_info});
  _gl_state_man.change({_gl_st_closeup_info});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_closeup_xfunc(double lo, double hi) {
  // Index 1 is the close-up view and 0 the global one, here as in _zoom and _cubes.
  _xfunc[1] = {lo, hi};
  _state_man.change({_st_closeup_xfunc});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_closeup_zoom(double zoom) {
  // Stored as given; the zoom code pulls it within the limits at the next apply.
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
void SessionImpl<Adapter, GL>::set_scale_factor(double factor) {
  // Only the GL table is marked, so no window code runs and no redraw is requested.
  // canvas_scale_factor_changed asks for the redraw itself.
  _geom.scale_factor = factor;
  _gl_state_man.change({_gl_st_scale_factor});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::toggle_highlight(bool shown) {
  _highlight_shown = shown;
  _state_man.change({_st_highlight});
}

// The centre of a channel's image, off the graph.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::calc_center(Position& p, std::uint64_t channel) {
  // Channels count from 1, with 0 for none, so channel n is at index n - 1. An unknown channel
  // leaves p as it was.
  if (channel == 0 || channel > _cube_infos.size()) return;
  const cube_info& c = _cube_infos[channel - 1];
  // Half the voxel counts, taken to world coordinates: sizes 512, 512, 100 give the voxel point
  // 256, 256, 50. Dividing by 2.0 keeps the half of an odd size.
  const auto w = c.xform.to_world({c.sizes[0] / 2.0, c.sizes[1] / 2.0, c.sizes[2] / 2.0});
  const node_attr a(w[0], w[1], w[2]);
  p = Position{0, a.ipos[0], a.ipos[1], a.ipos[2], 1};
  // Compares addresses, not values: the state is marked only when the caller passed _cur_pos
  // itself. For another position, marking is left to the caller.
  if (&p == &_cur_pos) canvas_set_current();
}

// The cubes the view needs: the global channel's whole image in the global
// view, the close-up channel's block around the current point otherwise.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::startDownloadCube() {
  // Without a builder nothing can be fetched, and view and channel changes still go through.
  if (!_cube_builder) return;
  bool asked = false;
  if (_view_mode == ViewMode::global) {
    // The global image does not depend on the position, so a held cube is enough and is not asked
    // for again.
    if (_global_ch && !_cubes[0]) {
      _cube_builder->build(static_cast<unsigned>(_global_ch), _cube_infos[_global_ch - 1]);
      _cube_loading[0] = asked = true;
    }
  } else if (_closeup_ch && _cur_pos.flags) {
    const auto pt = _cur_pos.point();
    const std::array<double, 3> w{pt.x(), pt.y(), pt.z()};
    // The offset means something only while a close-up cube is held, so the builder gets a null
    // pointer otherwise. When build returns false nothing is on its way, and the loading flag must
    // not be raised.
    const std::array<unsigned, 3> held{_closeup_offset[0], _closeup_offset[1], _closeup_offset[2]};
    if (_cube_builder->build(static_cast<unsigned>(_closeup_ch), _cube_infos[_closeup_ch - 1], w, false,
                             _cubes[1] ? &held : nullptr, false))
      _cube_loading[1] = asked = true;
  }
  // Marked only after a request, and left for the caller to apply.
  if (asked) _state_man.change({_st_cube_loading});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::wait_cubes() {
  // The pending wait holds only a weak pointer, so it does not keep a closed session alive. If the
  // session is gone when the wait completes, the handler does nothing.
  std::weak_ptr<SessionImpl> weak = self();
  _cube_builder->async_wait([weak](const std::error_code& ec, int progress) {
    if (auto s = weak.lock()) s->cubeFinished(ec, progress);
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::cubeFinished(const std::error_code& ec, int progress) {
  // An error is printed but does not end the function: cubes that did arrive are still taken, and
  // the wait is renewed.
  if (ec) print("error load cube: ", ec.message());
  // Takes everything that is ready, until a result has neither cube nor url. A result with a url
  // alone carries no voxels, so it is passed over without ending the loop.
  for (auto out = _cube_builder->get(); out.cube || !out.url.empty(); out = _cube_builder->get()) {
    print("cube_out: ", out.channel);
    // A channel switched meanwhile drops its result; one shown in both
    // views is the global view's.
    const std::size_t view = out.channel == _global_ch ? 0 : out.channel == _closeup_ch ? 1 : 2;
    if (view == 2 || !out.cube) continue;
    cube_info& info = _cube_infos[out.channel - 1];
    // A range of 0 to 0 counts as not yet known and is filled from the voxel type of the first
    // cube to arrive. A range already set is kept.
    if (info.range[0] == 0 && info.range[1] == 0) {
      info.range = voxel_type_range(out.cube.type());
      // The views' transfer ranges were made from the empty range when the
      // channel was chosen: lo = hi = 0 draws every voxel saturated.
      const auto& st = _xfunc_states[out.channel - 1];
      const double lo = session_PRIV::xfunc_lo(info, st), hi = session_PRIV::xfunc_hi(info, st);
      // Two separate tests, since one channel may be shown in both views and then needs both
      // transfer ranges renewed.
      if (out.channel == _global_ch) canvas_set_global_xfunc(lo, hi);
      if (out.channel == _closeup_ch) canvas_set_closeup_xfunc(lo, hi);
    }
    _cubes[view] = std::move(out.cube);
    if (view == 1) {
      // Offset and cube are replaced together before any code runs; a new block with the old
      // offset would be drawn in the wrong place.
      _closeup_offset = out.offset;
      _state_man.change({_st_closeup_cube});
      _gl_state_man.change({_gl_st_closeup_cube});
    } else {
      _state_man.change({_st_global_cube});
      _gl_state_man.change({_gl_st_global_cube});
    }
  }
  // At 1001 both flags are cleared and the progress code takes the bar down at the apply below.
  // Any other value is passed on to the bar.
  if (progress == 1001) {
    _cube_loading = {false, false};
    _state_man.change({_st_cube_loading});
  } else {
    this->ui_progress(true, progress);
  }
  // One apply after the loop, so several arriving cubes share one round of matrix updates and one
  // redraw request.
  _state_man.apply_changes();
  // Asks again after each completion, including a failed one, or later cubes would not be
  // collected.
  wait_cubes();
}

// The window's view operations.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::change_total_slices(std::int32_t n) {
  const auto total = static_cast<std::uint32_t>(std::max(n, 0));
  // The shown count may not exceed the total. With 10 shown, a new total of 6 lowers the shown
  // count to 6 and updates the window's field 0.
  if (_shown_slices > total) {
    this->ui_set_slices(0, static_cast<int>(total));
    _shown_slices = total;
  }
  _total_slices = total;
  canvas_set_slice_pars();
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::change_shown_slices(std::int32_t n) {
  // A negative count becomes 0 before the cast, which would otherwise turn -1 into a huge unsigned
  // number.
  const auto shown = static_cast<std::uint32_t>(std::max(n, 0));
  // The mirror of change_total_slices: here the total gives way. With a total of 6, asking for 10
  // shown raises the total to 10 and updates the window's field 1.
  if (_total_slices < shown) {
    this->ui_set_slices(1, static_cast<int>(shown));
    _total_slices = shown;
  }
  _shown_slices = shown;
  canvas_set_slice_pars();
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::toggle_slice(bool on) {
  // When the mode goes on in a ready session, the apply also sets _slice_delta back to 0.
  _slice_mode = on;
  canvas_set_slice_mode();
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::toggle_data_only(bool on) {
  _data_only = on;
  canvas_set_data_only();
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::xfunc_global_changed(double lo, double hi) {
  // The close-up-only mode ignores the change, while the global and mixed modes take it.
  if (_view_mode == ViewMode::closeup || !_global_ch) return;
  // A reference, so the choice is kept with the channel and returns when the channel is selected
  // again. Elements 0 and 1 hold the chosen range, 2 and 3 the limits saved by switch_channel.
  auto& st = _xfunc_states[_global_ch - 1];
  st[0] = lo;
  st[1] = hi;
  const cube_info& e = _cube_infos[_global_ch - 1];
  // The view gets values computed from the stored choice and the channel's own range, not the raw
  // lo and hi.
  canvas_set_global_xfunc(session_PRIV::xfunc_lo(e, st), session_PRIV::xfunc_hi(e, st));
  _state_man.apply_changes();
}

// Stored in every view mode, so the close-up channel's range survives a
// visit to the global view.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::xfunc_closeup_changed(double lo, double hi) {
  if (!_closeup_ch) return;
  auto& st = _xfunc_states[_closeup_ch - 1];
  st[0] = lo;
  st[1] = hi;
  const cube_info& e = _cube_infos[_closeup_ch - 1];
  canvas_set_closeup_xfunc(session_PRIV::xfunc_lo(e, st), session_PRIV::xfunc_hi(e, st));
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::activate_global_view() {
  set_view_mode(ViewMode::global);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::activate_closeup_view() {
  // The close-up action selects the mixed mode, not ViewMode::closeup.
  set_view_mode(ViewMode::mixed);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::set_view_mode(ViewMode mode) {
  // The mode is stored first because startDownloadCube reads it to decide which view's cube to ask
  // for.
  _view_mode = mode;
  startDownloadCube();
  this->ui_attach_slave(mode == ViewMode::global ? 0 : 1);
  canvas_set_view_mode();
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::select_global_changed(std::uint32_t channel) {
  switch_channel(0, channel);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::select_closeup_changed(std::uint32_t channel) {
  switch_channel(1, channel);
}

// The view's cube and block offset go with its old channel, so the new
// channel is fetched and no texture or transform meets the old voxels.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::switch_channel(int view, std::uint64_t channel) {
  std::uint64_t& current = view == 0 ? _global_ch : _closeup_ch;
  // Choosing the same channel again returns here, so its cube is not dropped and fetched anew.
  if (channel == current || channel > _cube_infos.size()) return;
  // The window's limits still belong to the old channel, so they are saved before current changes
  // and before ui_set_range overwrites them. With channel 0 there is nothing to save.
  if (current) {
    const auto limits = this->ui_range_limits(view);
    _xfunc_states[current - 1][2] = limits[0];
    _xfunc_states[current - 1][3] = limits[1];
  }
  current = channel;
  // Must come before startDownloadCube, which asks for no global image while one is held and would
  // offer the old close-up block to the builder.
  _cubes[view].reset();
  if (view == 0) {
    _state_man.change({_st_global_cube});
    _gl_state_man.change({_gl_st_global_cube});
  } else {
    _closeup_offset = {0, 0, 0};
    _state_man.change({_st_closeup_cube});
    _gl_state_man.change({_gl_st_closeup_cube});
  }
  // Channel 0 switches the view off. It has no entry in the per-channel arrays, where index
  // channel - 1 would wrap, so the function ends here.
  if (channel == 0) {
    this->ui_enable_channel(view, false);
    _state_man.apply_changes();
    return;
  }
  const auto& st = _xfunc_states[channel - 1];
  // Restores the range and limits this channel had when it was last shown.
  this->ui_set_range(view, st);
  this->ui_enable_channel(view, true);
  const cube_info& e = _cube_infos[channel - 1];
  if (view == 0) {
    canvas_set_global_info();
    canvas_set_global_xfunc(session_PRIV::xfunc_lo(e, st), session_PRIV::xfunc_hi(e, st));
  } else {
    canvas_set_closeup_info();
    canvas_set_closeup_xfunc(session_PRIV::xfunc_lo(e, st), session_PRIV::xfunc_hi(e, st));
  }
  // Asks only for the view now on screen. A global channel chosen in the mixed view is fetched
  // later, when set_view_mode turns to the global view.
  startDownloadCube();
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::change_scale(std::int32_t scale) {
  // Negative scales are refused, and an unchanged one causes no redraw.
  if (scale < 0 || scale == _scale) return;
  _scale = scale;
  _state_man.change({_st_scale});
  _gl_state_man.change({_gl_st_scale});
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_scale_factor_changed(std::int32_t factor) {
  // Expects no marked window states: this path requests a redraw without applying them.
  TULK_INVARIANT(_state_man.changes()==0);
  set_scale_factor(factor);
  this->ui_update_canvas();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_resize(std::int32_t width, std::int32_t height) {
  // The size is stored even before GL is ready, so that it is known later; the GL calls below must
  // wait.
  _geom.canvas_w = width;
  _geom.canvas_h = height;
  if (!_gl.ready) return;
  // Checked before the work too, so that an error left by earlier GL calls is not blamed on the
  // resize.
  gl::check_error(this->glGetError(), "begin resize");
  resizeFrameBuffers();
  updateMVPMatrices<0>();
  updateMVPMatrices<1>();
  gl::check_error(this->glGetError(), "end resize");
}

// The image shown, as the server holds it, written on the pool; the status
// bar tells how it went.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::save_img(std::string&& file) {
  // The close-up cube is saved in every mode but the global one, so the mixed view saves its
  // close-up block.
  const std::size_t view = _view_mode == ViewMode::global ? 0 : 1;
  const std::uint64_t channel = view == 0 ? _global_ch : _closeup_ch;
  // Without a channel, a loaded cube or a file name, nothing is written and no message appears.
  if (!channel || channel > _cube_infos.size() || !_cubes[view] || file.empty()) return;
  const std::array<std::uint32_t, 3> offset = view == 1 ? _closeup_offset : std::array<std::uint32_t, 3>{0, 0, 0};
  // The pool task works on values captured here on the GUI thread, so a channel switch meanwhile
  // does not change what is written. The captured session stays alive until the message is posted.
  boost::asio::post(this->thread_pool(), [s = self(), c = _cubes[view], info = _cube_infos[channel - 1], offset,
                                          path = image_file_name(std::move(file))] {
    std::string outcome = "Image saved successfully";
    // A failed write must not leave the pool's handler as an exception; its text becomes the
    // message instead.
    try {
      write_image(path, c, info, offset);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    // The window may be touched only on the GUI thread, so the outcome is posted back there.
    boost::asio::post(s->ui_executor(), [s, outcome = std::move(outcome)] { s->ui_message(outcome); });
  });
}

}  // namespace tulk::fix
