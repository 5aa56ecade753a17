// Picking a place and selecting nodes from what the last frame left in the
// pick attachments and the image layer; only small blocks are read back.
#include <QMatrix4x4>

#include <cmath>

#include "proofread/canvas-priv.hh"
#include "proofread/canvas-select.hh"

namespace tulk::proofread {

namespace {

// makeCurrent for a scope.
class current_context {
 public:
  // Needed before readBlock can run. doneCurrent leaves no context current instead of restoring an
  // earlier one, so these scopes must not be nested. The destructor also covers early returns and
  // exceptions.
  explicit current_context(Canvas& c) : _c(c) { _c.makeCurrent(); }
  ~current_context() { _c.doneCurrent(); }
  current_context(const current_context&) = delete;
  current_context& operator=(const current_context&) = delete;

 private:
  Canvas& _c;
};

}  // namespace

// The caller gives the block's top left corner counted from the top, but the rows arrive bottom
// first, so row 0 of out is the lowest on screen. With _fb_height 100, y 10 and h 5, reading
// starts at GL row 85. Bounds are not checked here, and out must hold w * h elements. GL_NONE
// leaves the read buffer as it is, for depth reads.
void Canvas::PRIV::readBlock(const RenderTarget& t, GLenum attachment, int x, int y, int w, int h, GLenum format,
                             GLenum type, void* out) {
  _funcs.glBindFramebuffer(GL_READ_FRAMEBUFFER, t.name());
  _check();
  if (attachment != GL_NONE) {
    _funcs.glReadBuffer(attachment);
    _check();
  }
  // The reads in this file use 4 bytes per pixel, so rows come without padding and can be indexed
  // as row * w + column.
  _funcs.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // Mouse rows count from the top, GL rows from the bottom.
  _funcs.glReadPixels(x, _fb_height - 1 - (y + h - 1), w, h, format, type, out);
  _check();
}

// Takes the brightest pixel of a small block, then reads the depth at that one pixel to place it
// in space. Here r is the side of the block, not its radius: 5 looks 2 pixels each way. The block
// must lie inside the target, which pickPoint checks with its wider margin.
bool Canvas::PRIV::pickImage(int px, int py, int r, fix::Position& out) {
  // An odd side gives the block a centre pixel: 6 becomes 7, with 3 pixels on either side.
  const int n = r % 2 == 0 ? r + 1 : r;
  const int half = n / 2;
  const int x0 = px - half, y0 = py - half;
  std::vector<GLuint> red(static_cast<std::size_t>(n * n));
  readBlock(fbo_cubes, GL_COLOR_ATTACHMENT0, x0, y0, n, n, GL_RED, GL_UNSIGNED_INT, red.data());
  std::size_t best = red.size();
  // best equal to red.size() means nothing found yet. Zero pixels are skipped, and among equals
  // the first one read wins.
  for (std::size_t i = 0; i < red.size(); ++i)
    if (red[i] > 0 && (best == red.size() || red[i] > red[best])) best = i;
  if (best == red.size()) return false;
  // Block row k (from the bottom) is framebuffer row y0 + n - 1 - k.
  const int bx = x0 + static_cast<int>(best % static_cast<std::size_t>(n));
  // With n 5, y0 10 and best 7, the pixel is in block row 1, column 2, so by is 10 + 4 - 1 = 13.
  const int by = y0 + n - 1 - static_cast<int>(best / static_cast<std::size_t>(n));
  float depth = 1;
  readBlock(fbo_cubes, GL_NONE, bx, by, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
  // The + 1 aims at the pixel's centre: column 49 of 100 gives 99 / 100 - 1 = -0.01.
  const float nx = (2.f * static_cast<float>(bx) + 1) / static_cast<float>(_fb_width) - 1;
  const float ny = 1 - (2.f * static_cast<float>(by) + 1) / static_cast<float>(_fb_height);
  const auto p = toGlobal(unproject(nx, ny, 2 * depth - 1));
  out = fix::Position{0, p[0], p[1], p[2], 1};
  return true;
}

// Tries the nearest drawn node first, then the image. If no node ends the call, the view ray is
// crossed with the one kept from an earlier pick, or kept for the next. A node is returned by its
// packed value with zero coordinates, a place by coordinates with zero in front.
bool Canvas::PRIV::pickPoint(int x, int y, fix::Position& out) {
  if (!_gl_ready || _fb_width <= 0 || _fb_height <= 0) return false;
  // One target pixel covers n by n window pixels, so a factor of 1 maps mouse column 101 to 50.
  const int n = _canvas._scale_factor + 1;
  int r = 5;
  // The radius grows on dense screens: a ratio of 3 with n 2 gives 7, cut from 7.5.
  if (_dpr > n) r = static_cast<int>(5 * _dpr / n);
  const int px = x / n, py = y / n;
  const float nx = (2.f * static_cast<float>(px) + 1) / static_cast<float>(_fb_width) - 1;
  const float ny = 1 - (2.f * static_cast<float>(py) + 1) / static_cast<float>(_fb_height);

  if (_canvas._slice_mode) {
    // The slice gives the depth, so no pixels are read. Position 0 is the middle of the view's
    // depth and a position equal to total is its near end. The fallback of 1 avoids dividing by
    // zero.
    const double total = _canvas._slice_pars[1] > 0 ? _canvas._slice_pars[1] : 1;
    const auto p = toGlobal(unproject(nx, ny, static_cast<float>(-_slice_pos / total)));
    out = fix::Position{0, p[0], p[1], p[2], 1};
    return true;
  }

  bool result = false;
  {
    current_context cc(_canvas);
    // Both blocks must lie wholly inside the target. A click closer than r to the border skips
    // them and goes straight to the ray.
    if (px >= r && py >= r && px + r < _fb_width && py + r < _fb_height) {
      const int side = 2 * r + 1;
      std::vector<GLuint> ids(static_cast<std::size_t>(side * side));
      readBlock(fbo_edges, GL_COLOR_ATTACHMENT0, px - r, py - r, side, side, GL_RED_INTEGER, GL_UNSIGNED_INT,
                ids.data());
      std::size_t best = ids.size();
      // One more than the largest distance accepted, so the first hit in the circle wins. With r
      // 5, an offset of 3, 4 counts (25) and 4, 4 does not (32).
      int best_d2 = r * r + 1;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == 0) continue;
        const int dx = static_cast<int>(i % static_cast<std::size_t>(side)) - r;
        const int dy = static_cast<int>(i / static_cast<std::size_t>(side)) - r;
        const int d2 = dx * dx + dy * dy;
        if (d2 <= r * r && d2 < best_d2) best = i, best_d2 = d2;
      }
      if (best != ids.size()) {
        // Same rectangle as the ids, so best indexes both blocks.
        std::vector<GLuint> pos(ids.size());
        readBlock(fbo_edges, GL_COLOR_ATTACHMENT1, px - r, py - r, side, side, GL_RED_INTEGER, GL_UNSIGNED_INT,
                  pos.data());
        const edge_model::position at = decode_pick(ids[best], pos[best]);
        // The frame may show ids the model has dropped since.
        if (!_canvas._model || !modelHolds(at)) return false;
        out = fix::Position{at.value(), 0, 0, 0, 1};
        return true;
      }
      result = pickImage(px, py, r, out);
    }

    const QVector3D a = unproject(nx, ny, -1), b = unproject(nx, ny, 1);
    const float len = (a - b).length();
    const QVector3D d = len > 0 ? (a - b) / len : QVector3D();
    // Without a stored ray this is the zero vector, the cross product vanishes and the new ray is
    // stored instead.
    const QVector3D e = (_ray[0] - _ray[1]).normalized();
    const QVector3D nrm = QVector3D::crossProduct(d, e);
    // The length is the sine of the angle between the rays. Below 0.1, about 6 degrees, their
    // crossing would be too poorly defined.
    if (nrm.length() >= 0.1f) {
      // Solves b + t * d + w * nrm = _ray[1] + u * e, which gives the points where the two rays
      // pass closest. Only t is used, so the place lies on the new ray even if the rays miss each
      // other.
      const QMatrix4x4 m(d.x(), -e.x(), nrm.x(), 0, d.y(), -e.y(), nrm.y(), 0, d.z(), -e.z(), nrm.z(), 0, 0, 0, 0, 1);
      bool invertible = false;
      const QMatrix4x4 inv = m.inverted(&invertible);
      const QVector3D tuw = inv.map(_ray[1] - b);
      const float t = tuw.x();
      // t runs from 0 at the far end to len at the near end, so this keeps the place within the
      // view's depth.
      if (invertible && t >= 0 && t <= len) {
        const auto p = toGlobal(b + t * d);
        out = fix::Position{0, p[0], p[1], p[2], 1};
        // The pair is used up; the next ray starts a new one.
        _ray = {};
        _canvas._changes |= CHG_PICK;
        _canvas.apply_changes_stage1();
        return true;
      }
    }
    _ray = {a, b};
    writeStaticVertices(pick_ray_first, _ray);
  }
  _canvas._changes |= CHG_PICK;
  _canvas.apply_changes_stage1();
  return result;
}

// Edge 0 stands for a lone node, looked up by its vertex id. Otherwise the edge must exist and
// still be long enough for the index.
bool Canvas::PRIV::modelHolds(edge_model::position at) {
  auto rd = _canvas._model->lock_read();
  if (at.edge == 0) return rd._nodes.contains(at.vertex);
  const auto e = rd._edges.find(at.edge);
  return e != rd._edges.end() && at.index() < e->second.nodes.size();
}

// Reads ids and positions under the rectangle, then lets select_stretch work on them with the
// model locked for reading. The context is released before the lock is taken.
bool Canvas::PRIV::selectNodes(int x0, int y0, int x1, int y1, Canvas::selection& out) {
  if (!_gl_ready || !_canvas._model || _fb_width <= 0 || _fb_height <= 0) return false;
  const fb_rect r = rectOf(x0, y0, x1, y1);
  if (r.width() <= 0 || r.height() <= 0) return false;
  const auto count = static_cast<std::size_t>(r.width()) * static_cast<std::size_t>(r.height());
  {
    current_context cc(_canvas);
    _sel_ids.resize(count);
    readBlock(fbo_edges, GL_COLOR_ATTACHMENT0, r.left, r.top, r.width(), r.height(), GL_RED_INTEGER, GL_UNSIGNED_INT,
              _sel_ids.data());
    bool any = false;
    // An empty rectangle ends here, sparing the second read and the model lock.
    for (const std::uint32_t id : _sel_ids) any = any || id != 0;
    if (!any) return false;
    _sel_pos.resize(count);
    readBlock(fbo_edges, GL_COLOR_ATTACHMENT1, r.left, r.top, r.width(), r.height(), GL_RED_INTEGER, GL_UNSIGNED_INT,
              _sel_pos.data());
  }
  const QMatrix4x4 pv = _matrices.proj * _matrices.view;
  const float W = static_cast<float>(_fb_width), H = static_cast<float>(_fb_height);
  // The limits are the centres of the outermost pixels. Rows count downwards, so the bottom row
  // gives the smaller y.
  const float xl = (2.f * static_cast<float>(r.left) + 1) / W - 1, xr = (2.f * static_cast<float>(r.right) + 1) / W - 1;
  const float yb = 1 - (2.f * static_cast<float>(r.bottom) + 1) / H, yt = 1 - (2.f * static_cast<float>(r.top) + 1) / H;
  const std::function<bool(const node_attr&)> on_screen = [&](const node_attr& a) {
    const QVector3D p = pv.map(toLocal(a));
    return p.x() >= xl && p.x() <= xr && p.y() >= yb && p.y() <= yt && p.z() >= -1 && p.z() <= 1;
  };
  auto rd = _canvas._model->lock_read();
  return select_stretch(rd, _sel_ids, _sel_pos, on_screen, out);
}

}  // namespace tulk::proofread
