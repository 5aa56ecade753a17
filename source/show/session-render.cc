// Session: the GL objects, frames, picking and the node text.
#include <algorithm>
#include <iostream>

#include "corelib/print.hh"
#include "show/main-window.hh"
#include "show/image-catalog.hh"
#include "show/node-markup.hh"
#include "show/session.hh"

namespace tulk::show {
namespace {

// Gathers what one frame needs for drawing, screenshots and picking alike. The view points at the
// session's _drawn, so it is made afresh for each use and must not outlive a change of those
// buffers.
FrameView frame_view(const Session& s) {
  FrameView v;
  v.view = s._mView;
  v.proj = s._mProj;
  v.pos_offset = s._pos_offset;
  v.thickness = s._thickness;
  v.radius = s._radius;
  v.draw_graph = s._data.loaded && !s._hide_graph;
  v.drawn = &s._drawn;
  v.layer_offset = s._layer_offset;
  if (const cube* c = s.current_cube(); c && s._gl.image_ready) {
    // Channels count from 1, with 0 for none, so channel 1 is entry 0 of _cube_infos.
    const auto range = channel_range(s._cube_infos.at(s._cur_chan - 1).range, c->type());
    // _xfunc holds fractions of the channel's range: 0.2 and 0.5 over a range of 0 to 1000 become
    // 200 and 500.
    for (std::size_t i = 0; i < 2; ++i) v.xfunc[i] = static_cast<float>(range[0] + (range[1] - range[0]) * s._xfunc[i]);
    v.volume = true;
    v.tex = s._mrTexViewProj;
    // The step shrinks as the camera moves away, down to a floor of 1/480. At a radius of 50 step
    // bases it is 9 / 50 * 0.125 = 0.0225; from 540 step bases outwards the floor applies.
    v.zstep = static_cast<float>(std::max(0.0020833333333333333, s._step_base * 9 / s._radius * 0.125));
  }
  return v;
}

}  // namespace

void Session::init_opengl(MainWindow*, int scale, int width, int height) {
  _scale_factor = scale > 0 ? scale : 1;
  _gl.init(_scale_factor, width, height);
  // A renderer that reports no limit leaves the default in place.
  if (_gl.max_texture_size > 0) _max_texture_size = _gl.max_texture_size;
  // Whatever was handed over before the canvas was ready goes up now.
  _data.dirty = true;
  _image_dirty = current_cube() != nullptr;
  _camera_dirty = true;
  update_camera();
}

void Session::deinit_opengl(MainWindow*) { _gl.deinit(); }

void Session::resize(MainWindow*, int width, int height) {
  if (!_gl.ready()) return;
  _gl.resize(width, height, _scale_factor);
  _camera_dirty = true;
  update_camera();
}

void Session::render(MainWindow*) {
  if (!_gl.ready()) return;
  try {
    // New buffers are uploaded here and not in finish_job, because here the canvas's context is
    // current.
    if (_data.dirty) {
      _gl.upload(_drawn);
      _data.dirty = false;
    }
    if (_image_dirty) {
      const cube* c = current_cube();
      _gl.image_ready = c && _gl.upload_cube(*c, current_maxima());
      _image_dirty = false;
    }
    _gl.render(frame_view(*this));
  } catch (...) {
    // The frame's error is the answer of a screenshot waiting for it.
    if (_shot_done) {
      ShotRequest request = std::move(*_shot_done);
      // Emptied before the callback runs, so the request is answered once and a new one made by
      // the callback is not wiped.
      _shot_done.reset();
      if (request.failed) request.failed(std::current_exception());
    }
    throw;
  }
  if (_shot_done) take_screenshot();
}

void Session::take_screenshot() {
  ShotRequest request = std::move(*_shot_done);
  _shot_done.reset();
  // A pending size draws the shot off-screen only: the canvas keeps its
  // size, projection and picking.
  const int width = _gl.width, height = _gl.height;
  const bool sized = _shot_size[0] > 0 && _shot_size[1] > 0;
  // Changes the renderer's numbers and the camera derived from them, without the resize call that
  // a real change of canvas size makes.
  const auto use_size = [&](int w, int h) {
    _gl.width = w;
    _gl.height = h;
    _camera_dirty = true;
    update_camera();
  };
  try {
    if (sized) use_size(_shot_size[0], _shot_size[1]);
    Surface shot = _gl.screenshot(frame_view(*this), _shot_scale, request.raw);
    // The canvas's size is back before done runs, so the callback sees the normal state. An error
    // thrown by done also lands in the handler below, where setting the size again changes
    // nothing.
    if (sized) use_size(width, height);
    request.done(std::move(shot));
  } catch (...) {
    if (sized) use_size(width, height);
    if (request.failed) request.failed(std::current_exception());
    if (!request.failed) throw;
  }
}

void Session::request_screenshot(MainWindow* window, bool raw, std::function<void(Surface)> done,
                                 std::function<void(std::exception_ptr)> failed) {
  _shot_done = ShotRequest{raw, std::move(done), std::move(failed)};
  print("update");
  if (window) gtk_gl_area_queue_render(main_window_canvas(window));
}

std::int64_t Session::pick_node(MainWindow* window, int x, int y) {
  // A job owns the table: nothing is named until it hands over.
  if (_job_running || !_gl.ready()) return -1;
  gtk_gl_area_make_current(main_window_canvas(window));
  if (gtk_gl_area_get_error(main_window_canvas(window))) return -1;
  // A job may have handed over buffers that no frame has drawn yet. Without this upload the picked
  // index would refer to the old GL data but be looked up in the new ids.
  if (_data.dirty) {
    _gl.upload(_drawn);
    _data.dirty = false;
  }
  const std::int64_t index = _gl.pick(frame_view(*this), x, y);
  return index < 0 ? -1 : _drawn.ids[static_cast<std::size_t>(index)];
}

void Session::show_node(MainWindow* window, std::int64_t id) {
  GtkLabel* label = main_window_node_info(window);
  // While a job runs the lookup is skipped, since the worker may be changing the table; the label
  // is then hidden as for an unknown id.
  const auto it = id == -1 || _job_running ? _data.nodes.end() : _data.nodes.find(id);
  if (it == _data.nodes.end()) {
    gtk_label_set_markup(label, "");
    gtk_widget_hide(GTK_WIDGET(label));
    return;
  }
  print("show node: ", id);
  gtk_label_set_markup(label, node_markup(it->second).c_str());
  gtk_widget_show(GTK_WIDGET(label));
}

}  // namespace tulk::show
