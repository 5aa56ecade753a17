// SessionImpl: the image cubes on the canvas (included by
// session-impl.hh): a view's cube becoming its 3-D texture, the matrices
// from view coordinates to texture coordinates, and the five codes of the
// GL state table, which run once per frame with the context current.
// GUI thread.
#pragma once

#include <vector>

#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk::fix {

// The GL table: what must happen with the context current, in the frame
// after its input changed. Nothing runs before the repository is open.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::initialize_gl_states() {
  const auto ready = [this] { return _stage == SessionStage::Ready; };
  _gl_state_man.add_codes({_gl_st_closeup_info}, [this, ready] {
    if (ready() && _closeup_ch) updateInsetAxis();
  });
  _gl_state_man.add_codes({_gl_st_closeup_cube}, [this, ready] {
    if (!ready()) return;
    this->ui_wait_cursor(true);
    updateCubeTexture<1>();
    this->ui_wait_cursor(false);
  });
  _gl_state_man.add_codes({_gl_st_global_cube}, [this, ready] {
    if (!ready()) return;
    this->ui_wait_cursor(true);
    updateCubeTexture<0>();
    this->ui_wait_cursor(false);
  });
  _gl_state_man.add_codes({_gl_st_scale, _gl_st_scale_factor}, [this, ready] {
    if (ready() && _gl.ready) resizeFrameBuffers();
  });
  _gl_state_man.add_codes({_gl_st_path}, [this, ready] {
    if (ready() && _gl.ready) upload_path();
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::upload_path() {
  std::vector<gl::canvas_vertex> v;
  v.reserve(_path.nodes.size());
  for (const auto& n : _path.nodes) v.push_back({n.ipos, n.misc});
  this->glBindBuffer(GL_ARRAY_BUFFER, _gl.pool.info(_gl.path_buffer).vbo);
  this->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(v.size() * sizeof(gl::canvas_vertex)), v.data(),
                     GL_STATIC_DRAW);
}

// The view's texture follows its cube: the cube present replaces the old
// record (in place when only this view uses it and the layout matches),
// no cube releases it (its last use deletes the texture).
template <class Adapter, class GL>
template <unsigned V>
void SessionImpl<Adapter, GL>::updateCubeTexture() {
  static_assert(V <= 1);
  print("update cube ", V);
  if (!_gl.ready) return;
  int& slot = _gl.cube_texture[V];
  if (_cubes[V]) {
    slot = _viewer_shared->replaceTexture(slot, _cubes[V]);
  } else {
    _viewer_shared->release_texture(slot);
    slot = 0;
  }
}

// mrTex of block B (0 global, 1 close-up, 2 inset): a point relative to
// the view centre to the texture coordinates of that block's cube.
template <class Adapter, class GL>
template <unsigned B>
void SessionImpl<Adapter, GL>::updateCubeMatrix() {
  static_assert(B <= 2);
  constexpr unsigned view = B == 1 ? 1 : 0;
  if constexpr (view == 0)
    TULK_INVARIANT(_global_ch>0);
  else
    TULK_INVARIANT(_closeup_ch>0);
  const cube& c = _cubes[view];
  if (!c) return;
  const cube_info& info = _cube_infos[(view == 0 ? _global_ch : _closeup_ch) - 1];
  const std::array<double, 3> size{double(c.ystride() / cube_type_bytes(c.type())), double(c.sizes()[1]),
                                   double(c.sizes()[2])};
  std::array<double, 3> p;
  if constexpr (B == 2) {
    p = _geom.inset_center;
  } else {
    const auto pt = _cur_pos.point();
    p = {pt.x(), pt.y(), pt.z()};
  }
  std::array<double, 3> k{0, 0, 0};
  if constexpr (B == 1) k = {double(_closeup_offset[0]), double(_closeup_offset[1]), double(_closeup_offset[2])};
  _geom.mat[B].mrTex = texture_matrix(info.xform, size, p, k);
}

}  // namespace tulk::fix
