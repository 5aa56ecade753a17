// SessionImpl: pointer input on the canvas (included by session-impl.hh):
// a left drag turns the view, a left click picks the target, an Alt drag
// selects the connected runs of nodes inside a rectangle, the wheel zooms
// or steps slices.
//
// Picking replays the cached draw lists into the 128 x 128 integer pick
// framebuffer (vertex array name, vertex index x 16 + sixteenths along the
// segment), then falls back to the brightest voxel under the pointer and at
// last to the closest point of two viewing rays. The input handlers run
// outside the paint handler, so they make the canvas's context current
// through the adapter and release it again.
//
// GUI thread. Errors: an id the pool or the model no longer knows is no
// hit; nothing here throws for what the framebuffer holds.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <tuple>
#include <unordered_map>

#include "corelib/print.hh"

namespace tulk::fix {

namespace session_PRIV {
// m x (x, y, z, 1), divided by its w.
inline vec3<float> unproject(const mat4<float>& m, float x, float y, float z) {
  // The sums run in double and only the quotients are rounded to float, so chained matrices such
  // as mrView * mrProj lose little.
  std::array<double, 4> r{};
  const std::array<double, 4> v{x, y, z, 1};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) r[std::size_t(i)] += double(m(i, k)) * v[std::size_t(k)];
  return {float(r[0] / r[3]), float(r[1] / r[3]), float(r[2] / r[3])};
}
inline float norm3(const vec3<float>& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
inline vec3<float> scaled(const vec3<float>& v, float f) { return {v.x * f, v.y * f, v.z * f}; }
inline vec3<float> minus(const vec3<float>& a, const vec3<float>& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline vec3<float> plus(const vec3<float>& a, const vec3<float>& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
// An off-centre orthographic projection.
inline mat4<float> ortho(double l, double r, double b, double t, double n, double f) {
  // Elements 12 to 14 are the translation, as column-major storage has it. With n = 0.5 zoom and f
  // = 1.5 zoom, z = -0.5 zoom maps to 1 - 2 = -1 and z = -1.5 zoom to 3 - 2 = 1.
  mat4<float> m;
  m.m[0] = float(2 / (r - l));
  m.m[5] = float(2 / (t - b));
  m.m[10] = float(-2 / (f - n));
  m.m[12] = float(-(r + l) / (r - l));
  m.m[13] = float(-(t + b) / (t - b));
  m.m[14] = float(-(f + n) / (f - n));
  m.m[15] = 1;
  return m;
}
}  // namespace session_PRIV

// Scene coordinates are offsets from the current position, so a local vector is only meaningful
// until _cur_pos changes. toLocal is the inverse.
template <class Adapter, class GL>
node_attr SessionImpl<Adapter, GL>::toGlobal(const vec3<float>& v) const {
  const auto c = _cur_pos.point();
  return node_attr(c.x() + v.x, c.y() + v.y, c.z() + v.z);
}

template <class Adapter, class GL>
vec3<float> SessionImpl<Adapter, GL>::toLocal(const node_attr& a) const {
  // The subtraction comes before the narrowing to float; narrowing first would cost precision far
  // from the origin.
  const auto c = _cur_pos.point();
  return {float(a.x() - c.x()), float(a.y() - c.y()), float(a.z() - c.z())};
}

// Pointer coordinates become device pixels, truncated toward zero: at a scale factor of 2, x =
// 10.7 gives 21. The pick code divides further by _scale + 1 to reach framebuffer pixels.
template <class Adapter, class GL>
std::array<int, 2> SessionImpl<Adapter, GL>::device_point(double x, double y) const {
  const double r = _geom.scale_factor;
  return {static_cast<int>(x * r), static_cast<int>(y * r)};
}

// Stores what motion and release work from. Alt with Control held turns the view like a plain
// drag, and a button other than 1 starts a drag that neither selects nor turns.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_pressed(std::int32_t button, double x, double y, bool shift, bool control,
                                              bool alt, bool) {
  _press = _last = device_point(x, y);
  _moved = false;
  if (button != 1) {
    _drag = drag_other;
  } else if (alt && !control) {
    _drag = drag_rect;
    // Read only at release, by selectNodes: Shift keeps all runs of nodes found instead of the
    // best one.
    _additive = shift;
  } else {
    _drag = drag_left;
    // The matrix and directions are frozen at the press. handleRotate starts from them on each
    // motion, so rounding does not pile up and the turn depends only on where the pointer is now.
    const auto& m = _geom.mat[view_selector()];
    _press_matrix = m.mrView * m.mrProj;
    for (std::size_t i = 0; i < 6; ++i) _press_dirs[i] = static_cast<float>(_directions[i]);
  }
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_motion(double x, double y) {
  const auto p = device_point(x, y);
  // Compared in whole device pixels, so jitter within a pixel still counts as a click. Once set,
  // _moved stays set even if the pointer returns to its start.
  if (p != _last) {
    // Must precede handleRotate, which takes the pointer from _last.
    _last = p;
    _moved = true;
    if (_drag == drag_none) return;
    if (_drag == drag_rect) {
      updateRectSel(_press[0], _press[1], p[0], p[1]);
      _state_man.change({_st_sel_rect});
    } else if (_drag == drag_left) {
      const auto d = handleRotate();
      std::copy(d.begin(), d.end(), _directions.begin());
      canvas_set_directions();
    }
  }
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_released(std::int32_t, double x, double y) {
  // A release without a recorded press is ignored.
  if (_drag == drag_none) return;
  const auto p = device_point(x, y);
  // Cleared before the work below, so the repaint that follows no longer meets drag_rect in
  // paintOpaque and leaves the outline out.
  const int drag = std::exchange(_drag, drag_none);
  if (drag == drag_rect) {
    if (_moved) {
      // On false the old selection and target both stay. On true the selection is replaced,
      // possibly by an empty one, and the target is reset.
      if (selectNodes(_press[0], _press[1], p[0], p[1], _sel_nodes)) {
        change_tgt_pos(Position{});
        _state_man.change({_st_sel_nodes});
      }
    } else if (!_sel_nodes.empty()) {
      // An Alt click without a drag clears the selection.
      _sel_nodes.clear();
      _state_man.change({_st_sel_nodes});
    }
    // The outline goes with the drag.
    _state_man.change({_st_sel_rect});
    _state_man.apply_changes();
  } else if (drag == drag_left && !_moved) {
    Position pos;
    if (pickPoint(p[0], p[1], pos)) pick_position(pos);
    // Applied on a miss too, because pickPoint may have stored a new viewing ray that has to be
    // drawn.
    _state_man.apply_changes();
  }
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_scroll(double delta) {
  if (_stage != SessionStage::Ready) return;
  const std::size_t sel = view_selector();
  if (_slice_mode) {
    // The step grows as zoom shrinks but is at least one slice, since the integer conversion below
    // would drop a smaller one: delta 1 at zoom 4 gives 0.25, raised to 1; at zoom 0.5 it gives 2.
    double d = delta / _zoom[sel];
    if (d > 0) d = std::max(1.0, d);
    if (d < 0) d = std::min(-1.0, d);
    _slice_delta = static_cast<std::int32_t>(_slice_delta + d);
    _state_man.change({_st_slice_delta});
  } else if (sel == 1) {
    // Steps are multiplicative, so equal scrolls up and down cancel: delta 1 scales the zoom by
    // 0.96, delta -1 by 1 / 0.96. A smaller zoom shows a narrower part of the scene.
    canvas_set_closeup_zoom(_zoom[1] * std::pow(0.96, delta));
  } else {
    canvas_set_global_zoom(_zoom[0] * std::pow(0.96, delta));
  }
  _state_man.apply_changes();
}

// The view turned so that the scene point under the press follows the
// pointer: both direction vectors rotated about a x b by -angle.
template <class Adapter, class GL>
std::array<double, 6> SessionImpl<Adapter, GL>::handleRotate() const {
  using namespace session_PRIV;
  // At least 1, so a canvas without a size does not divide by zero.
  const double W = std::max(_geom.canvas_w, 1), H = std::max(_geom.canvas_h, 1);
  const auto world = [&](const std::array<int, 2>& p) {
    // The pixel's centre on the near plane, with y flipped because pointer rows count from the
    // top: for W = 100, column 0 gives -0.99 and column 99 gives 0.99. Scaled to unit length, it
    // is a direction from the current position.
    const auto q = unproject(_press_matrix, float((2.0 * p[0] + 1) / W - 1), float(1 - (2.0 * p[1] + 1) / H), -1);
    const float n = norm3(q);
    return n > 0 ? scaled(q, 1 / n) : q;
  };
  const auto a = world(_press), b = world(_last);
  auto axis = cross(a, b);
  // With a and b nearly parallel the cross product vanishes and could not be normalised. Its x is
  // below 0.00032 in size here, so adding 0.001 cannot cancel it.
  if (dot(axis, axis) < 1e-7f) axis.x += 0.001f;
  // Rounding can push the dot product of two unit vectors just past 1, where acos returns NaN.
  const double angle = std::acos(std::clamp(double(dot(a, b)), -1.0, 1.0));
  axis = scaled(axis, 1 / norm3(axis));
  const double c = std::cos(angle), s = std::sin(angle);
  // Rodrigues' rotation with the sine term negated, which gives the turn by -angle: about z by 90
  // degrees, (1, 0, 0) becomes (0, -1, 0).
  const auto turn = [&](vec3<float> v) {
    const auto kv = cross(axis, v);
    const double kd = dot(axis, v);
    return vec3<double>{v.x * c - kv.x * s + axis.x * kd * (1 - c), v.y * c - kv.y * s + axis.y * kd * (1 - c),
                        v.z * c - kv.z * s + axis.z * kd * (1 - c)};
  };
  // The six values are up, then eye, the order of _directions, into which canvas_motion copies
  // them back.
  const auto up = turn({_press_dirs[0], _press_dirs[1], _press_dirs[2]});
  const auto eye = turn({_press_dirs[3], _press_dirs[4], _press_dirs[5]});
  return {up.x, up.y, up.z, eye.x, eye.y, eye.z};
}

// The rectangle's pixels, clamped to the framebuffer: columns xl..xr,
// rows (from the top) yl..yh.
template <class Adapter, class GL>
std::array<int, 4> SessionImpl<Adapter, GL>::pixel_rect(int x0, int y0, int x1, int y1) const {
  // The corners may come in any order. With _scale 1 and a framebuffer 400 wide, x0 = 900 and x1 =
  // 101 give columns 50 to 399. Note the result's order: both columns, then both rows.
  const int g = _scale + 1, w = _geom.fb.width, h = _geom.fb.height;
  return {std::max(std::min(x0, x1) / g, 0), std::min(std::max(x0, x1) / g, w - 1), std::max(std::min(y0, y1) / g, 0),
          std::min(std::max(y0, y1) / g, h - 1)};
}

// Places the outline's corners in the world for the present view and writes them to the line
// buffer; paintOpaque draws them while the drag lasts.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::updateRectSel(int x0, int y0, int x1, int y1) {
  if (!_gl.ready) return;
  const auto [xl, xr, yl, yh] = pixel_rect(x0, y0, x1, y1);
  const double w = _geom.fb.width, h = _geom.fb.height;
  const auto& m = _geom.mat[view_selector()];
  const auto corner = [&](int col, int row) {
    // Depth 0.99 lies just inside the far plane, so the outline is not clipped.
    const auto proj = session_PRIV::unproject(m.mrProj, float((2.0 * col + 1) / w - 1), float(1 - (2.0 * row + 1) / h),
                                              0.99f);
    const auto a = toGlobal(session_PRIV::unproject(m.mrView, proj.x, proj.y, proj.z));
    return gl::canvas_vertex{a.ipos, 0};
  };
  // Perimeter order, as the line loop needs: bottom left, top left, top right, bottom right.
  const std::array<gl::canvas_vertex, 4> v{corner(xl, yh), corner(xl, yl), corner(xr, yl), corner(xr, yh)};
  this->ui_canvas_make_current();
  this->glBindBuffer(GL_ARRAY_BUFFER, _gl.pool.info(_gl.line_buffer).vbo);
  // Byte 4800 is vertex 300 at 16 bytes each, the first vertex of the loop in paintOpaque. Both
  // numbers must change together.
  this->glBufferSubData(GL_ARRAY_BUFFER, 4800, sizeof(v), v.data());
  this->ui_canvas_done_current();
}

// Draws the reconstruction into the pick framebuffer over a viewport of
// side x side with the projection proj; the lists are brought up to date
// first, so a pick never meets a removed edge's slot.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::pick_pass(int side, const mat4<float>& proj) {
  // The caller must have made the context current. The pick framebuffer stays bound on return,
  // ready for the caller's glReadPixels.
  this->glBindFramebuffer(GL_FRAMEBUFFER, _gl.pick.name());
  this->glViewport(0, 0, side, side);
  const GLuint zero_u[4] = {0, 0, 0, 0};
  const GLint zero_i[4] = {0, 0, 0, 0};
  // glClear is undefined for integer colour buffers, so each attachment is cleared with the call
  // for its own type. An id of 0 then means nothing was drawn there.
  this->glClearBufferuiv(GL_COLOR, 0, zero_u);
  this->glClearBufferiv(GL_COLOR, 1, zero_i);
  this->glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  // The cleared buffers remain, so every pixel reads as a miss.
  if (_data_only) return;
  auto rd = _model.lock_read();
  if (_edges_dirty) rebuild_draw_lists(rd);
  this->glBindFramebuffer(GL_FRAMEBUFFER, _gl.pick.name());
  this->glViewport(0, 0, side, side);
  const auto& m = _geom.mat[view_selector()];
  // view_umpp is that of the visible view, so lines and marks keep their on-screen size in world
  // units although proj covers only a small part.
  paintEdgeImpl(side, side, m.mView, proj, view_umpp(), _gl.edge_pick, _gl.u_edge_pick, _gl.u_edge_pick_src,
                _gl.vert2_pick, _gl.u_vert2_pick);
  this->glFlush();
}

// A pick pixel's (id, pos) as a graph position; nothing for an id or
// index that the pool or the node list no longer holds.
template <class Adapter, class GL>
std::optional<edge_model::position> SessionImpl<Adapter, GL>::pick_target(std::uint32_t id, std::int32_t pos) const {
  // A hit on the mark buffer carries the mark's index; push_mark fills _node_list in step with
  // _node_marks, so that index finds the node.
  if (id == _gl.pool.info(_gl.mark_buffer).vao) {
    if (pos < 0 || static_cast<std::size_t>(pos) >= _node_list.size()) return std::nullopt;
    return edge_model::position::of_vertex(_node_list[static_cast<std::size_t>(pos)]);
  }
  // For edges, pos = 85 means pool vertex 5 and 5 sixteenths toward the next. The pool turns the
  // vertex into an edge id and an index along that edge; the sixteenths are stored times 8, here
  // 40.
  const auto n = static_cast<unsigned>(pos >> 4) & 0x1FFFFFFu;
  const auto owner = _gl.pool.owner_of(id, n);
  if (!owner || owner->first == 0) return std::nullopt;
  return edge_model::position::on_edge(owner->first, owner->second, static_cast<std::uint32_t>(pos & 15) * 8);
}

// Returns true with out set when something was found. A false result may still have stored the
// pointer's ray for the next click to meet.
template <class Adapter, class GL>
bool SessionImpl<Adapter, GL>::pickPoint(int x, int y, Position& out) {
  using namespace session_PRIV;
  if (!_gl.ready) return false;
  const int g = _scale + 1, w = std::max(_geom.fb.width, 1), h = std::max(_geom.fb.height, 1);
  const double r = _geom.scale_factor;
  // The search radius in pixels of the pick pass: 6, or more where the display's scale factor
  // exceeds g. A factor of 3 with g = 2 gives 9.
  const int rp = r > g ? static_cast<int>(6 * r / g) : 6;
  const int px = x / g, py = y / g;
  const float fx = float((2.0 * px + 1) / w - 1), fy = float(1 - (2.0 * py + 1) / h);
  const std::size_t sel = view_selector();
  const auto& m = _geom.mat[sel];
  const mat4<float> back = m.mrView * m.mrProj;
  if (_slice_mode) {
    // The same depth that paintVolumeImpl gives the shown slice: _slice_delta 20 of 100 slices is
    // -0.2.
    const float z = -float(_slice_delta) / float(std::max<std::uint32_t>(_total_slices, 1));
    out = Position::at({}, toGlobal(unproject(back, fx, fy, z)));
    // No graph position, only a point in space, so pick_position looks up no edge or vertex for
    // it.
    out.position = 0;
    return true;
  }
  // Needed for all GL calls below, down to the upload of the ray; the guard releases the context
  // on every return path.
  this->ui_canvas_make_current();
  struct release_guard {
    SessionImpl* s;
    ~release_guard() { s->ui_canvas_done_current(); }
  } guard{this};
  // The whole search square has to fit in the framebuffer. Closer to the border the code goes
  // straight to the viewing rays.
  const bool inside = !(px < rp || py < rp || py + rp >= h || px + rp >= w);
  if (inside) {
    print(" begin pick");
    const double zoom = _zoom[sel];
    // zoom is half the view's width in world units, so a framebuffer pixel is 2 * zoom / w wide
    // and o spans rp / 2 of them. With rp = 6, about 6 framebuffer pixels are spread over 13 pick
    // pixels.
    const double o = rp * zoom / w, cx = fx * zoom, cy = fy * zoom * h / w;
    const int side = 2 * rp + 1;
    pick_pass(side, ortho(cx - o, cx + o, cy - o, cy + o, 0.5 * zoom, 1.5 * zoom));
    std::vector<GLuint> ids(std::size_t(side) * std::size_t(side));
    this->glReadBuffer(GL_COLOR_ATTACHMENT0);
    this->glReadPixels(0, 0, side, side, GL_RED_INTEGER, GL_UNSIGNED_INT, ids.data());
    print(" read pick");
    // One more than the squared radius, so the strict comparison accepts a circle, not the square:
    // for rp = 6 a distance of 36 passes and the corner's 72 does not. The drawn pixel nearest the
    // pointer wins.
    int best = rp * rp + 1;
    std::size_t hit = ids.size();
    for (int i = -rp; i <= rp; ++i)
      for (int j = -rp; j <= rp; ++j) {
        const auto k = std::size_t(i + rp) * std::size_t(side) + std::size_t(j + rp);
        if (ids[k] != 0 && i * i + j * j < best) {
          best = i * i + j * j;
          hit = k;
        }
      }
    if (hit < ids.size()) {
      // Positions are read only after a hit, with the same size and layout, so hit indexes both
      // arrays.
      std::vector<GLint> pos(ids.size());
      this->glReadBuffer(GL_COLOR_ATTACHMENT1);
      this->glReadPixels(0, 0, side, side, GL_RED_INTEGER, GL_INT, pos.data());
      this->glReadBuffer(GL_COLOR_ATTACHMENT0);
      print(" end pick ", ids[hit], " ", pos[hit]);
      const auto gp = pick_target(ids[hit], pos[hit]);
      if (!gp) return false;
      // Only the graph position is filled in; pick_position takes the coordinates from the model.
      out = Position{gp->value(), 0, 0, 0, 1};
      return true;
    }
    // The brightest voxel under the pointer, at its depth.
    const int k = rp | 1, h2 = rp / 2;
    // glReadPixels counts rows from the bottom, hence the flip. The window has odd side k centred
    // on the pointer: 7 pixels, 3 to each side, for rp = 6.
    const int x0 = px - h2, y0 = h - 1 - py - h2;
    std::vector<GLuint> vol(std::size_t(k) * std::size_t(k));
    this->glBindFramebuffer(GL_READ_FRAMEBUFFER, _gl.volume0.name());
    this->glReadBuffer(GL_COLOR_ATTACHMENT0);
    this->glReadPixels(x0, y0, k, k, GL_RED, GL_UNSIGNED_INT, vol.data());
    const auto top = std::max_element(vol.begin(), vol.end());
    if (*top != 0) {
      const auto at = static_cast<int>(top - vol.begin());
      // Index 10 in a window 7 wide is column 3 of row 1. Row already counts from the bottom, so
      // the y below is not flipped.
      const int col = x0 + at % k, row = y0 + at / k;
      float depth = 1;
      this->glReadPixels(col, row, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
      this->glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      // The depth buffer holds 0 to 1; 2 * depth - 1 brings it to the -1 to 1 that back expects.
      out = Position::at({}, toGlobal(unproject(back, float((2.0 * col + 1) / w - 1),
                                                float((2.0 * row + 1) / h - 1), 2 * depth - 1)));
      out.position = 0;
      return true;
    }
  }
  // The ray through the pointer against the ray stored by the last click.
  const auto near = unproject(back, fx, fy, -1), far = unproject(back, fx, fy, 1);
  // d points from far to near, so a distance t along it runs from 0 at the far plane to len at the
  // near plane.
  const float len = norm3(minus(near, far));
  const auto d = scaled(minus(near, far), len > 0 ? 1 / len : 0);
  const vec3<float> A{_pick_ray[0][0], _pick_ray[0][1], _pick_ray[0][2]};
  const vec3<float> B{_pick_ray[1][0], _pick_ray[1][1], _pick_ray[1][2]};
  auto u = minus(A, B);
  // Before any ray is stored, or after one was used up, A equals B. Then u is about zero, the test
  // on n fails, and this click stores its ray.
  if (dot(u, u) > 1e-5f) u = scaled(u, 1 / norm3(u));
  const auto n = cross(d, u);
  // For unit vectors this is a sine of at least 0.1, about 6 degrees. Rays closer to parallel have
  // no well-defined nearest point, so the new ray replaces the old one.
  if (dot(n, n) >= 0.01f) {
    mat4<float> cols = mat4<float>::identity();
    for (int i = 0; i < 3; ++i) {
      // Solves far + t * d + c * n = B + s * u for t, s and c, where n is perpendicular to both
      // rays. Only t is wanted, so one row of the inverse is enough.
      cols(i, 0) = d[i];
      cols(i, 1) = -u[i];
      cols(i, 2) = n[i];
    }
    mat4<float> inv;
    inv.inverse(cols);
    const auto rhs = minus(B, far);
    const float t = inv(0, 0) * rhs.x + inv(0, 1) * rhs.y + inv(0, 2) * rhs.z;
    if (t >= 0 && t <= len) {
      out = Position::at({}, toGlobal(plus(far, scaled(d, t))));
      out.position = 0;
      // Both ends become equal, which uses the ray up: paintOpaque stops drawing it and the next
      // such click starts a new pair.
      _pick_ray[0] = _pick_ray[1];
      _state_man.change({_st_sel_rect});
      return true;
    }
  }
  _pick_ray[0] = {near.x, near.y, near.z};
  _pick_ray[1] = {far.x, far.y, far.z};
  const std::array<gl::canvas_vertex, 2> v{gl::canvas_vertex{toGlobal(near).ipos, 0},
                                           gl::canvas_vertex{toGlobal(far).ipos, 0}};
  // Vertices 0 and 1 of the line buffer, drawn by paintOpaque as the pick ray.
  this->glBindBuffer(GL_ARRAY_BUFFER, _gl.pool.info(_gl.line_buffer).vbo);
  this->glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(v), v.data());
  // The ray is drawn with the marks: repaint.
  _state_man.change({_st_sel_rect});
  return false;
}

// Turns a raw pick into a target on an actual node and sets its coordinates. If the edge or node
// is gone, it returns and the target stays as it was.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::pick_position(const Position& picked) {
  auto rd = _model.lock_read();
  Position p = picked;
  const auto gp = picked.graph_pos();
  const auto vertex_at = [&](node_id v) -> std::optional<Position> {
    const auto x = rd._vertices.find(v);
    if (x == rd._vertices.end()) return std::nullopt;
    return Position::at(edge_model::position::of_vertex(v), x->second.attr);
  };
  if (gp.edge != 0) {
    const auto it = rd._edges.find(gp.edge);
    if (it == rd._edges.end()) return;
    const auto& e = it->second;
    const std::size_t c = e.points.size();
    if (c == 0) return;
    // Rounds to the nearer node. Picked fractions are multiples of 8, so 64, the exact middle,
    // stays at the lower index and 72 moves on; the cap keeps the last node from running past the
    // end.
    const std::size_t m = std::min<std::size_t>(gp.index() + (gp.fraction() >= 65 ? 1 : 0), c - 1);
    std::optional<Position> q;
    if (m == 0) {
      q = vertex_at(e.left);
    } else if (m == c - 1) {
      q = vertex_at(e.right);
    } else if (e.points[m].dist_to(e.points.front()) < e.points.front().radius()) {
      q = vertex_at(e.left);
    } else if (e.points[m].dist_to(e.points.back()) < e.points.back().radius()) {
      q = vertex_at(e.right);
    } else {
      q = Position::at(edge_model::position::on_edge(gp.edge, static_cast<std::uint32_t>(m)), e.points[m]);
    }
    if (!q) return;
    p = *q;
  } else if (gp.vertex != 0) {
    if (auto q = vertex_at(gp.vertex)) {
      p = *q;
    } else {
      // Marks of cache_property can belong to nodes inside an edge, yet pick_target reports every
      // mark as a vertex. Such a node is resolved through the node table.
      const auto n = rd._nodes.find(gp.vertex);
      if (n == rd._nodes.end() || n->second.edge == 0) return;
      const auto e = rd._edges.find(n->second.edge);
      if (e == rd._edges.end() || n->second.index() >= e->second.points.size()) return;
      p = Position::at(n->second, e->second.points[n->second.index()]);
    }
  }
  p.flags = 1;
  target_changed(p, rd);
  update_description(rd);
}

// Works in two stages: a pick pass over the rectangle finds starting nodes, then walks along the
// edges collect the connected nodes inside it. False leaves out untouched; true replaces it, even
// with nothing.
template <class Adapter, class GL>
bool SessionImpl<Adapter, GL>::selectNodes(int x0, int y0, int x1, int y1,
                                           std::vector<std::pair<node_id, node_attr>>& out) {
  using namespace session_PRIV;
  if (!_gl.ready) return false;
  const auto [xl, xr, yl, yh] = pixel_rect(x0, y0, x1, y1);
  const double w = std::max(_geom.fb.width, 1), h = std::max(_geom.fb.height, 1);
  const std::size_t sel = view_selector();
  const double zoom = _zoom[sel];
  // The outer pixel centres in NDC; rows count from the top.
  const double nx0 = (2.0 * xl + 1) / w - 1, nx1 = (2.0 * xr + 1) / w - 1;
  const double ny0 = 1 - (2.0 * yh + 1) / h, ny1 = 1 - (2.0 * yl + 1) / h;
  {
    this->ui_canvas_make_current();
    struct release_guard {
      SessionImpl* s;
      ~release_guard() { s->ui_canvas_done_current(); }
    } guard{this};
    // The minimum extent keeps a rectangle one pixel wide, where nx1 equals nx0, from giving ortho
    // a zero width to divide by.
    const double hx = std::max((nx1 - nx0) / 2, 0.5 / w) * zoom, cx = (nx0 + nx1) / 2 * zoom;
    const double hy = std::max((ny1 - ny0) / 2, 0.5 / h) * zoom * h / w, cy = (ny0 + ny1) / 2 * zoom * h / w;
    // The rectangle is stretched over 128 x 128 whatever its shape. Nodes that no pixel hits can
    // still be reached by the walks.
    pick_pass(128, ortho(cx - hx, cx + hx, cy - hy, cy + hy, 0.5 * zoom, 1.5 * zoom));
    _sel_ids.assign(128 * 128, 0);
    this->glReadBuffer(GL_COLOR_ATTACHMENT0);
    this->glReadPixels(0, 0, 128, 128, GL_RED_INTEGER, GL_UNSIGNED_INT, _sel_ids.data());
    gl::check_error(this->glGetError(), "read sel");
    if (std::all_of(_sel_ids.begin(), _sel_ids.end(), [](GLuint v) { return v == 0; })) return false;
    _sel_pos.assign(128 * 128, 0);
    this->glReadBuffer(GL_COLOR_ATTACHMENT1);
    this->glReadPixels(0, 0, 128, 128, GL_RED_INTEGER, GL_INT, _sel_pos.data());
    this->glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl::check_error(this->glGetError(), "read more");
  }
  // Taken after pick_pass has released its own lock. The model may have changed in between, so
  // every id is looked up afresh.
  auto rd = _model.lock_read();
  // The node under each hit pixel; a pixel of something the model no
  // longer holds is dropped.
  std::vector<node_id> hits;
  // False marks a node that was hit but is in no run yet; true marks one already taken, or found
  // to lie outside.
  std::unordered_map<node_id, bool> visited;
  for (std::size_t i = 0; i < _sel_ids.size(); ++i) {
    if (!_sel_ids[i]) continue;
    const auto gp = pick_target(_sel_ids[i], _sel_pos[i]);
    if (!gp) continue;
    node_id n = gp->vertex;
    if (gp->edge != 0) {
      const auto e = rd._edges.find(gp->edge);
      if (e == rd._edges.end() || gp->index() >= e->second.nodes.size()) continue;
      n = e->second.nodes[gp->index()];
    }
    // Guarantees that each hit has a vertex or a valid place on an edge, on which the at() calls
    // below rely while the lock is held.
    if (n == 0 || !node_point(rd, n)) continue;
    hits.push_back(n);
    visited.emplace(n, false);
  }
  const mat4<float> mvp = _geom.mat[sel].mProj * _geom.mat[sel].mView;
  const auto inside = [&](const node_attr& a) {
    const auto l = toLocal(a);
    const auto q = unproject(mvp, l.x, l.y, l.z);
    return q.x >= nx0 && q.x <= nx1 && q.y >= ny0 && q.y <= ny1 && q.z >= -1 && q.z <= 1;
  };
  node_id current = 0;
  if (_cur_pos.flags) {
    const auto gp = _cur_pos.graph_pos();
    if (gp.edge == 0) {
      current = gp.vertex;
    } else if (const auto e = rd._edges.find(gp.edge); e != rd._edges.end() && gp.index() < e->second.nodes.size()) {
      current = e->second.nodes[gp.index()];
    }
  }
  // A pending walk along an edge. It begins one step past start, so the node it leaves from is not
  // visited again.
  struct walk {
    std::uint32_t edge;
    int start, dir;
  };
  std::deque<walk> queue;
  std::vector<std::pair<node_id, node_attr>> run, result;
  std::uint64_t best = 0;
  const auto queue_vertex = [&](const edge_model::vertex& x) {
    for (const auto& [eid, right] : x.edges) {
      const auto e = rd._edges.find(eid);
      if (e == rd._edges.end()) continue;
      const int c = static_cast<int>(e->second.nodes.size());
      // A vertex at the edge's right end walks down from the last node, otherwise up from node 0.
      queue.push_back(right ? walk{eid, c - 1, -1} : walk{eid, 0, 1});
    }
  };
  for (const node_id start : hits) {
    if (visited[start]) continue;
    visited[start] = true;
    if (const auto x = rd._vertices.find(start); x != rd._vertices.end()) {
      run.emplace_back(start, x->second.attr);
      queue_vertex(x->second);
    } else {
      const auto& at = rd._nodes.at(start);
      const auto& e = rd._edges.at(at.edge);
      const int i = static_cast<int>(at.index());
      run.emplace_back(start, e.points[std::size_t(i)]);
      queue.push_back({at.edge, i, 1});
      queue.push_back({at.edge, i, -1});
    }
    while (!queue.empty()) {
      const walk wk = queue.front();
      queue.pop_front();
      const auto it = rd._edges.find(wk.edge);
      if (it == rd._edges.end()) continue;
      const auto& e = it->second;
      const int c = static_cast<int>(e.nodes.size());
      for (int i = wk.start + wk.dir; i >= 0 && i < c; i += wk.dir) {
        const node_id n = e.nodes[std::size_t(i)];
        // A node seen for the first time is marked even when it lies outside, so later walks stop
        // there without testing it again. A hit node skips the test, as its pixel was drawn within
        // the rectangle.
        const auto [v, added] = visited.try_emplace(n, true);
        if (added) {
          if (!inside(e.points[std::size_t(i)])) break;
        } else if (v->second) {
          break;
        } else {
          v->second = true;
        }
        run.emplace_back(n, e.points[std::size_t(i)]);
        // At an edge's end the walk branches into all edges of the vertex. The one just walked is
        // queued too, but stops at once on a visited node.
        if (i == 0 || i == c - 1) {
          if (const auto x = rd._vertices.find(n); x != rd._vertices.end()) queue_vertex(x->second);
          break;
        }
      }
    }
    if (_additive) {
      result.insert(result.end(), run.begin(), run.end());
    } else {
      const bool has_current =
          current != 0 && std::any_of(run.begin(), run.end(), [&](const auto& r) { return r.first == current; });
      // The bonus outweighs any realistic length: a run of 3 holding the current node scores
      // 1000000003 and beats one of 5000. Otherwise the longest run wins, and the first found on a
      // tie.
      const std::uint64_t score = run.size() + (has_current ? 1000000000u : 0u);
      if (score > best) {
        best = score;
        result = run;
      }
    }
    run.clear();
  }
  out = std::move(result);
  return true;
}

}  // namespace tulk::fix
