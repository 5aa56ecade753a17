// SessionImpl: the view updates that turn the view parameters into the
// canvas's geometry (included by session-impl.hh): framebuffer sizes,
// view and projection matrices, zoom limits and the mixed view's inset.
// The state tables run them when their inputs change; canvas_resize runs
// the framebuffer and matrix updates directly. GUI thread; the GL steps
// run with the canvas's context current and only once the set-up is
// complete.
#pragma once

#include <cmath>

#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::resizeFrameBuffers() {
  const auto sizes = framebuffer_size(_geom.canvas_w, _geom.canvas_h, _geom.scale_factor, _scale);
  _geom.fb = sizes;
  if (_geom.tex_sized && texture_fits(_geom.tex_w, sizes.width) && texture_fits(_geom.tex_h, sizes.height)) return;
  _geom.tex_sized = true;
  _geom.tex_w = texture_extent(sizes.width);
  _geom.tex_h = texture_extent(sizes.height);
  if (!_gl.ready) return;
  for (auto* fb : {&_gl.scale, &_gl.opaque, &_gl.surface, &_gl.volume0}) {
    fb->resize(_geom.tex_w, _geom.tex_h);
    gl::check_error(this->glGetError(), "err tex2d");
  }
}

template <class Adapter, class GL>
template <unsigned V>
void SessionImpl<Adapter, GL>::updateMVPMatrices() {
  static_assert(V <= 2);
  const double z = V == 2 ? _geom.inset_zoom : _zoom[V];
  const double w = V == 2 ? _geom.fb.inset : _geom.fb.width;
  const double h = V == 2 ? _geom.fb.inset : _geom.fb.height;
  auto& m = _geom.mat[V];
  const vec3<float> eye{static_cast<float>(z * _directions[3]), static_cast<float>(z * _directions[4]),
                        static_cast<float>(z * _directions[5])};
  const vec3<float> up{static_cast<float>(_directions[0]), static_cast<float>(_directions[1]),
                       static_cast<float>(_directions[2])};
  m.mView = mat4<float>::look_at(eye, {0, 0, 0}, up, &m.mrView);
  print("rgt: ", _directions[3], " ", _directions[4], " ", _directions[5]);
  print("up: ", _directions[0], " ", _directions[1], " ", _directions[2], " ", z);
  const double near = V == 2 ? 0 : 0.5 * z, far = V == 2 ? 2 * z : 1.5 * z;
  // An empty viewport (a canvas not yet laid out) keeps a square one.
  m.mProj = ortho_projection(z, w > 0 ? w : 1, h > 0 ? h : 1, near, far);
  m.mrProj = ortho_projection_inverse(m.mProj, z, w > 0 ? w : 1, h > 0 ? h : 1);
}

template <class Adapter, class GL>
template <unsigned V>
void SessionImpl<Adapter, GL>::updateZoomMinMax() {
  static_assert(V <= 1);
  if constexpr (V == 0) {
    TULK_INVARIANT(_global_ch>0);
    _geom.limits[0] = global_zoom_limits(_cube_infos[_global_ch - 1]);
  } else {
    TULK_INVARIANT(_closeup_ch>0);
    _geom.limits[1] = closeup_zoom_limits(_cube_infos[_closeup_ch - 1]);
  }
}

// The zoom of view V kept within its limits, then its matrices.
template <class Adapter, class GL>
template <unsigned V>
void SessionImpl<Adapter, GL>::updateZoom() {
  static_assert(V <= 1);
  _zoom[V] = clamp_zoom(_zoom[V], _geom.limits[V]);
  updateMVPMatrices<V>();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::updateInsetCenter() {
  TULK_INVARIANT(_closeup_ch>0);
  const cube_info& c = _cube_infos[_closeup_ch - 1];
  const auto& d = c.xform.direction;
  double len2 = 0;
  for (int r = 0; r < 3; ++r) {
    double diag = 0;
    for (int k = 0; k < 3; ++k) diag += d[3 * k + r] * double(c.sizes[k]);
    _geom.inset_center[r] = c.xform.origin[r] + diag / 2;
    len2 += diag * diag;
  }
  const double zoom = std::sqrt(len2) / 2;
  _geom.inset_zoom = std::isfinite(zoom) && zoom > 0 ? zoom : 1;
}

// The close-up image's box as 12 edges in the line buffer from vertex 2:
// first the three leaving voxel (0, 0, 0) along x, y and z.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::updateInsetAxis() {
  TULK_INVARIANT(_closeup_ch>0);
  const cube_info& c = _cube_infos[_closeup_ch - 1];
  const auto corner = [&](int i, int j, int k) {
    const auto w = c.xform.to_world(
        {i ? double(c.sizes[0]) : 0.0, j ? double(c.sizes[1]) : 0.0, k ? double(c.sizes[2]) : 0.0});
    const node_attr a(w[0], w[1], w[2]);
    return gl::canvas_vertex{{a.ipos[0], a.ipos[1], a.ipos[2]}, 0};
  };
  std::array<gl::canvas_vertex, 24> v;
  std::size_t n = 0;
  const auto edge = [&](std::array<int, 3> a, std::array<int, 3> b) {
    v[n++] = corner(a[0], a[1], a[2]);
    v[n++] = corner(b[0], b[1], b[2]);
  };
  edge({0, 0, 0}, {1, 0, 0});
  edge({0, 0, 0}, {0, 1, 0});
  edge({0, 0, 0}, {0, 0, 1});
  edge({1, 0, 0}, {1, 1, 0});
  edge({1, 0, 0}, {1, 0, 1});
  edge({0, 1, 0}, {1, 1, 0});
  edge({0, 1, 0}, {0, 1, 1});
  edge({0, 0, 1}, {1, 0, 1});
  edge({0, 0, 1}, {0, 1, 1});
  edge({1, 1, 0}, {1, 1, 1});
  edge({1, 0, 1}, {1, 1, 1});
  edge({0, 1, 1}, {1, 1, 1});
  if (!_gl.ready) return;
  this->glBindBuffer(GL_ARRAY_BUFFER, _gl.pool.info(_gl.line_buffer).vbo);
  this->glBufferSubData(GL_ARRAY_BUFFER, 32, sizeof(v), v.data());
}

}  // namespace tulk::fix
