// Mouse and wheel input, the trackball, the rubber band, and what each
// change bit does at once.
#include <QMouseEvent>
#include <QWheelEvent>

#include <cmath>
#include <cstring>
#include <exception>
#include <numbers>

#include "corelib/print.hh"
#include "proofread/canvas-priv.hh"

namespace tulk::proofread {

namespace {

// The event's position to the nearest widget pixel, halves up.
QPoint pixel_of(const QMouseEvent* e) {
  // Floor rather than a cast, because a cast rounds towards zero: 10.5 becomes 11, and -0.6, left
  // of the widget, becomes -1 instead of 0.
  const QPointF p = e->localPos();
  return {static_cast<int>(std::floor(p.x() + 0.5)), static_cast<int>(std::floor(p.y() + 0.5))};
}

}  // namespace

void Canvas::apply_changes_stage1() {
  try {
    apply_changes();
  } catch (const std::exception& e) {
    print_failure("changes", e);
  }
}

// Takes the pending bits and does the part that needs no painting; the bits are also gathered in
// _changes1, from which paintFrame does the GL part later. The order matters: the voxel size and
// extent are computed before the zoom is clamped by them, and the matrices follow the clamped
// zoom.
void Canvas::apply_changes() {
  PRIV& p = *_priv;
  const std::uint32_t bits = std::exchange(_changes, 0);
  p._changes1 |= bits;
  bool repaint;
  if (bits & CHG_SLICE_MODE) {
    repaint = true;
    if (_slice_mode) p._slice_pos = 0;
  } else {
    repaint = (bits & CHG_DATA_ONLY) != 0;
  }
  // Keeps the slice within the total on either side, so that paintVolumeImpl's quotient stays
  // between -1 and 1. With a total of 200, position 250 becomes 200.
  if (bits & CHG_SLICE_POS) {
    const auto total = static_cast<std::int64_t>(_slice_pars[1]);
    if (p._slice_pos > total)
      p._slice_pos = static_cast<int>(total);
    else if (p._slice_pos < -total)
      p._slice_pos = static_cast<int>(-total);
  }
  if (bits & (CHG_CLOSEUP_INFO | CHG_DIRECTIONS)) {
    const auto& r = _closeup_xform.resolution;
    p._min_voxel = std::min({r[0], r[1], r[2]});
    p._max_dim = 0;
    // Three times the longest side of the block, as size times resolution: 64 voxels of 0.5 give
    // 96.
    for (std::size_t a = 0; a < 3; ++a) p._max_dim = std::max(p._max_dim, 3.0 * _closeup_cube_sizes[a] * r[a]);
    repaint = true;
  }
  if (bits & (CHG_SCALE | CHG_ZOOM | CHG_DIRECTIONS | CHG_PIXEL_RATIO)) {
    _closeup_zoom = clamp_zoom(_closeup_zoom, p._min_voxel, p._max_dim);
    p.updateMVPMatrices();
    repaint = true;
  }
  if (bits & CHG_CURRENT) {
    // Makes both ends of the pick ray equal, which paintOpaque takes as no ray.
    p._ray = {};
    repaint = true;
  }
  // The matrix starts at the current point, so it goes stale when that point moves as well as when
  // the block changes.
  if ((bits & (CHG_CLOSEUP_CUBE | CHG_CURRENT)) && _closeup_cube) {
    p.updateCubeMatrix();
    repaint = true;
  }
  if (bits & CHG_MODEL) {
    setCursor(_model ? Qt::CrossCursor : Qt::ForbiddenCursor);
    // Another model reuses edge ids for other points: its edges get
    // buffers of their own.
    for (const auto& [id, pbi] : p._edge_pbis)
      if (pbi != 0) p.freePbi(pbi);
    p._edge_pbis.clear();
  }
  // New slice counts change the marched slab: they repaint too.
  constexpr std::uint32_t visible = CHG_CLOSEUP_XFUNC | CHG_MODEL_CONTENT | CHG_TARGET | CHG_PATH | CHG_SLICE_PARS |
                                    CHG_ZOOM | CHG_SLICE_POS | CHG_SELECTION | CHG_PICK;
  if ((bits & visible) || repaint) update();
}

void Canvas::edges_removed(const std::vector<std::uint32_t>& ids) { _priv->edges_removed(ids); }

// Forgets the buffers of deleted edges, so that an id used again is uploaded afresh by paintEdge.
// An id that was never drawn has no entry and is skipped.
void Canvas::PRIV::edges_removed(const std::vector<std::uint32_t>& ids) noexcept {
  for (const std::uint32_t id : ids) {
    const auto it = _edge_pbis.find(id);
    if (it == _edge_pbis.end()) continue;
    if (it->second != 0) freePbi(it->second);
    _edge_pbis.erase(it);
  }
}

void Canvas::print_failure(const char* where, const std::exception& e) const {
  try {
    print("canvas ", where, ": ", e.what());
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

void Canvas::mousePressEvent(QMouseEvent* event) {
  try {
    press(event);
  } catch (const std::exception& e) {
    print_failure("press", e);
  }
}

void Canvas::mouseMoveEvent(QMouseEvent* event) {
  try {
    move(event);
  } catch (const std::exception& e) {
    print_failure("move", e);
  }
}

void Canvas::mouseReleaseEvent(QMouseEvent* event) {
  try {
    release(event);
  } catch (const std::exception& e) {
    print_failure("release", e);
  }
}

void Canvas::wheelEvent(QWheelEvent* event) {
  try {
    wheel(event);
  } catch (const std::exception& e) {
    print_failure("wheel", e);
  }
}

// Chooses what the drag will do: 1 is the rubber band, 2 rotation, and 4 makes move and release do
// nothing. The comparisons are exact, so left and right held together give 4, and Alt with Shift
// gives rotation.
void Canvas::press(QMouseEvent* event) {
  // The context menu is the window's.
  if (event->buttons() == Qt::RightButton) {
    event->ignore();
    return;
  }
  PRIV& p = *_priv;
  const QPoint at = pixel_of(event);
  // Press and last position start out equal and _moved false; release treats a press that stays on
  // its pixel as a click.
  p._press_x = p._last_x = at.x();
  p._press_y = p._last_y = at.y();
  p._moved = false;
  if (event->buttons() != Qt::LeftButton) {
    p._mouse_mode = 4;
  } else if (event->modifiers() == Qt::AltModifier) {
    p._mouse_mode = 1;
  } else {
    p._mouse_mode = 2;
    // Frozen for the whole drag. handleRotate works from these press-time values on each move, so
    // the changing view does not feed back into the rotation and rounding errors do not add up.
    p._rot_unproject = p._matrices.view_inv * p._matrices.proj_inv;
    const auto& d = _directions;
    p._rot_up = QVector3D(static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2]));
    p._rot_dir = QVector3D(static_cast<float>(d[3]), static_cast<float>(d[4]), static_cast<float>(d[5]));
  }
}

void Canvas::move(QMouseEvent* event) {
  PRIV& p = *_priv;
  const QPoint at = pixel_of(event);
  if (at.x() != p._last_x || at.y() != p._last_y) {
    p._last_x = at.x();
    p._last_y = at.y();
    p._moved = true;
    const int r = devicePixelRatio();
    switch (p._mouse_mode) {
      case 0: return;
      case 1:
        if (_model) {
          // Widget pixels become device pixels here: at ratio 2, x = 150 is passed as 300.
          p.updateRectSel(p._press_x * r, p._press_y * r, at.x() * r, at.y() * r);
          _changes |= CHG_PICK;
        }
        break;
      case 2:
        _directions = p.handleRotate();
        _changes |= CHG_DIRECTIONS;
        break;
      default: break;
    }
  }
  if (_changes != 0) apply_changes_stage1();
}

void Canvas::release(QMouseEvent* event) {
  if (event->buttons() == Qt::RightButton) {
    event->ignore();
    return;
  }
  PRIV& p = *_priv;
  // Reset before the returns below, so a click, a drag and a missing model alike leave no mode
  // behind.
  const int mode = std::exchange(p._mouse_mode, 0);
  const QPoint at = pixel_of(event);
  const int r = devicePixelRatio();
  // A click without Alt picks a point; with Alt, a drag selects nodes and a click clears the
  // selection.
  if (!p._moved && _model && mode == 2) {
    if (p.pickPoint(at.x() * r, at.y() * r, _pick_pos)) Q_EMIT pick_changed();
    return;
  }
  if (mode != 1 || !_model) return;
  if (p._moved) {
    if (p.selectNodes(p._press_x * r, p._press_y * r, at.x() * r, at.y() * r, _nodes_sel)) {
      _changes |= CHG_SELECTION;
      Q_EMIT selection_changed();
    }
  } else if (!_nodes_sel.empty()) {
    _nodes_sel.clear();
    _changes |= CHG_SELECTION;
    Q_EMIT selection_changed();
  }
  // The band's rectangle goes with the mode; the next frame shows that.
  update();
}

// One notch is 120 units. A notch forward multiplies the zoom by 0.96, two by 0.9216, and the half
// notch of a finer wheel by about 0.98. The limits are applied afterwards in apply_changes.
void Canvas::wheel(QWheelEvent* event) {
  if (!_model) return;
  const double k = event->angleDelta().y() / 120.0;
  if (_slice_mode) {
    _priv->_slice_pos = step_slice(_priv->_slice_pos, k, _closeup_zoom, _slice_pars[1]);
    _changes |= CHG_SLICE_POS;
  } else {
    _closeup_zoom *= std::pow(0.96, k);
    _changes |= CHG_ZOOM;
  }
  apply_changes_stage1();
}

// Turns the press and last pixels into view rays and rotates the press-time up and direction
// vectors by the angle between them. The negative sign turns the view against the drag, so the
// scene follows the pointer.
std::array<double, 6> Canvas::PRIV::handleRotate() const {
  const float w = _width > 0 ? static_cast<float>(_width) : 1.f;
  const float h = _height > 0 ? static_cast<float>(_height) : 1.f;
  // Aims at the pixel's centre on the near plane, with y flipped because widget rows run
  // downwards. In a width of 100, x = 0 gives -0.99 and x = 99 gives 0.99.
  auto ndc = [&](int x, int y) {
    return QVector3D((2.f * static_cast<float>(x) + 1) / w - 1, 1 - (2.f * static_cast<float>(y) + 1) / h, -1);
  };
  const QVector3D a = (_rot_unproject * ndc(_press_x, _press_y)).normalized();
  const QVector3D b = (_rot_unproject * ndc(_last_x, _last_y)).normalized();
  const QVector3D axis = QVector3D::crossProduct(a, b);
  // Rounding can push the product of two unit vectors just past 1, where acos returns NaN.
  const double dot = std::clamp(static_cast<double>(QVector3D::dotProduct(a, b)), -1.0, 1.0);
  const double angle = -std::acos(dot) * 360 * 0.5 / std::numbers::pi;
  QMatrix4x4 rot;
  rot.rotate(static_cast<float>(angle), axis);
  const QVector3D up = rot * _rot_up;
  const QVector3D dir = rot * _rot_dir;
  return {up.x(), up.y(), up.z(), dir.x(), dir.y(), dir.z()};
}

fb_rect Canvas::PRIV::rectOf(int x0, int y0, int x1, int y1) const noexcept {
  return fb_rect_of(x0, y0, x1, y1, _canvas._scale_factor, _fb_width, _fb_height);
}

QVector3D Canvas::PRIV::unproject(float nx, float ny, float nz) const {
  return _matrices.view_inv * _matrices.proj_inv * QVector3D(nx, ny, nz);
}

// Needs a current context and at most four points, which is all that data holds. A vertex takes 12
// bytes, so vertex 142 starts at byte 1704; the rest of the buffer keeps its contents.
void Canvas::PRIV::writeStaticVertices(int first, std::span<const QVector3D> points) {
  std::array<float, 12> data{};
  for (std::size_t i = 0; i < points.size() && i < 4; ++i) {
    data[3 * i] = points[i].x();
    data[3 * i + 1] = points[i].y();
    data[3 * i + 2] = points[i].z();
  }
  const auto bytes = static_cast<GLsizeiptr>(points.size() * 12);
  _funcs.glBindBuffer(GL_ARRAY_BUFFER, _shared->vbo);
  _check();
  void* at = _funcs.glMapBufferRange(GL_ARRAY_BUFFER, first * 12, bytes, GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT);
  _check();
  if (at) std::memcpy(at, data.data(), static_cast<std::size_t>(bytes));
  _funcs.glUnmapBuffer(GL_ARRAY_BUFFER);
  _check();
}

void Canvas::PRIV::updateRectSel(int x0, int y0, int x1, int y1) {
  if (!_gl_ready) return;
  const fb_rect r = rectOf(x0, y0, x1, y1);
  const float W = static_cast<float>(_fb_width), H = static_cast<float>(_fb_height);
  auto nx = [W](int px) { return (2.f * static_cast<float>(px) + 1) / W - 1; };
  auto ny = [H](int py) { return 1 - (2.f * static_cast<float>(py) + 1) / H; };
  // The corners go round the rectangle, as the GL_LINE_LOOP in paintOpaque needs. Depth 0.99 lies
  // just inside the far plane, so the band is not clipped.
  const std::array<QVector3D, 4> corners{unproject(nx(r.left), ny(r.bottom), 0.99f),
                                         unproject(nx(r.left), ny(r.top), 0.99f),
                                         unproject(nx(r.right), ny(r.top), 0.99f),
                                         unproject(nx(r.right), ny(r.bottom), 0.99f)};
  _canvas.makeCurrent();
  // Releases the context even when a GL check throws.
  struct done {
    Canvas& c;
    ~done() { c.doneCurrent(); }
  } release{_canvas};
  writeStaticVertices(rubber_band_first, corners);
}

}  // namespace tulk::proofread
