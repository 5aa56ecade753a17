/*
 * Keeps the view state and connects it to Qt's OpenGL callbacks. Setters just store a value and
 * raise a bit in _changes; the GL work is left to the private object, which the initialize, resize
 * and paint callbacks drive. Those callbacks do nothing with GL until _gl_ready is set, and they
 * catch exceptions so that none passes into Qt. Set-up failures leave through the ready signal,
 * while resize and paint failures share one flag that limits the printing.
 */
#include "proofread/canvas.hh"

#include <QOpenGLContext>
#include <QScreen>
#include <QWindow>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/resources/resources.hh"
#include "proofread/canvas-error.hh"
#include "proofread/canvas-priv.hh"

// The shaders are linked into a static library: their resources are
// registered by hand, from the global namespace.
static void register_proofread_set() { Q_INIT_RESOURCE(proofread); }

static void init_canvas_resources() {
  // A function-local static is initialized once, so further canvases do not register the resources
  // again.
  static const bool once = (register_proofread_set(), true);
  (void)once;
}

namespace tulk::proofread {

// "gl,FPS" matches, while "fps2" and "my_fps" do not, since digits and underscores count as part
// of a word. Characters go through unsigned char because the cctype functions are undefined for
// negative values.
bool wants_fps(const char* text) {
  if (!text) return false;
  const std::string_view s(text);
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != 'f' ||
        std::tolower(static_cast<unsigned char>(s[i + 1])) != 'p' ||
        std::tolower(static_cast<unsigned char>(s[i + 2])) != 's')
      continue;
    const bool start = i == 0 || !is_word(s[i - 1]);
    const bool end = i + 3 == s.size() || !is_word(s[i + 3]);
    if (start && end) return true;
  }
  return false;
}

Canvas::Canvas(QWidget* parent) : QOpenGLWidget(parent), _priv(std::make_unique<PRIV>(*this)) {
  init_canvas_resources();
  fix::init_resources();
  // Qt must know the type at run time to carry it through a queued connection of the ready signal.
  qRegisterMetaType<std::error_code>();
  print("canvas ctor");
  if (wants_fps(std::getenv("TULK_DEBUG"))) {
    _priv->_debug_fps = true;
    _fps_timer.setInterval(10);
    connect(&_fps_timer, &QTimer::timeout, this, qOverload<>(&QWidget::repaint));
    _fps_timer.start();
  }
}

Canvas::~Canvas() {
  // Disconnected first, so that the base class destroying the context later cannot call back into
  // a canvas whose members are gone.
  QObject::disconnect(_context_gone);
  release_gl();
}

void Canvas::release_gl() noexcept {
  if (!_priv->_gl_ready) return;
  // GL deletes objects in the current context, so ours has to be current around the release.
  makeCurrent();
  _priv->release();
  doneCurrent();
}

void Canvas::set_closeup_info(const cube_info& info) {
  _closeup_xform = info.xform;
  _closeup_sizes = info.sizes;
  _closeup_cube_sizes = info.cube_sizes;
  _changes |= CHG_CLOSEUP_INFO;
}

void Canvas::set_closeup_cube(const cube& block, const std::string& uri, const std::array<std::uint32_t, 3>& offset) {
  _closeup_cube = block;
  _closeup_uri = uri;
  _closeup_offset = offset;
  _changes |= CHG_CLOSEUP_CUBE;
}

void Canvas::set_closeup_xfunc(const std::array<double, 2>& range) {
  _closeup_xfunc = range;
  _changes |= CHG_CLOSEUP_XFUNC;
}

void Canvas::set_model(edge_model* model) {
  _model = model;
  _changes |= CHG_MODEL;
}

void Canvas::set_current(const fix::Position& pos) {
  _cur_pos = pos;
  _changes |= CHG_CURRENT;
}

void Canvas::set_target(const fix::Position& pos) {
  _tgt_pos = pos;
  _changes |= CHG_TARGET;
}

void Canvas::set_path_data(std::vector<node_attr>&& points) {
  // Clearing a path that is already empty raises no bit and so causes no needless redraw;
  // replacing one non-empty path with another always raises it.
  if (points.empty() && _path_data.empty()) return;
  _path_data = std::move(points);
  _changes |= CHG_PATH;
}

void Canvas::set_selection(selection&& nodes) {
  if (nodes.empty() && _nodes_sel.empty()) return;
  _nodes_sel = std::move(nodes);
  _changes |= CHG_SELECTION;
}

void Canvas::set_scale_factor(int value) {
  if (value == _scale_factor) return;
  _scale_factor = value;
  _changes |= CHG_SCALE;
}

void Canvas::set_slice_mode(bool on) {
  _slice_mode = on;
  _changes |= CHG_SLICE_MODE;
}

void Canvas::set_slice_pars(unsigned shown, unsigned total) {
  _slice_pars = {shown, total};
  _changes |= CHG_SLICE_PARS;
}

void Canvas::set_closeup_zoom(double zoom) {
  _closeup_zoom = zoom;
  _changes |= CHG_ZOOM;
}

void Canvas::set_directions(const std::array<double, 6>& up_and_view) {
  _directions = up_and_view;
  _changes |= CHG_DIRECTIONS;
}

void Canvas::set_data_only(bool on) {
  _data_only = on;
  _changes |= CHG_DATA_ONLY;
}

// Just the first result is emitted. Later calls, such as from a set-up repeated for a new context,
// are ignored.
void Canvas::report_ready(std::error_code err) {
  if (_ready_sent) return;
  _ready_sent = true;
  Q_EMIT ready(err);
}

void Canvas::showEvent(QShowEvent* event) {
  QOpenGLWidget::showEvent(event);
  // Qt calls no initializeGL when it cannot make a context at all; look
  // once the first show has been handled.
  QTimer::singleShot(0, this, &Canvas::check_context_made);
}

void Canvas::check_context_made() {
  // If initializeGL has already reported, or a valid context exists, there is nothing to add.
  if (_ready_sent || isValid()) return;
  report_ready(canvas_errc::no_context);
}

void Canvas::initializeGL() {
  std::error_code err;
  try {
    _priv->initializeGL();
    // A context that goes (the widget moved to another top-level) takes
    // our objects with it; the next initializeGL makes them anew.
    QObject::disconnect(_context_gone);
    // The old connection is dropped before this one is made, so a repeated set-up does not leave
    // two handlers.
    _context_gone = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] { release_gl(); });
    QWidget* top = nativeParentWidget();
    if (!top) top = window();
    if (top->windowHandle())
      connect(top->windowHandle(), &QWindow::screenChanged, this, &Canvas::handle_screen_changed,
              Qt::UniqueConnection);
  } catch (const std::system_error& e) {
    err = e.code();
  } catch (const std::exception& e) {
    err = canvas_failure(e.what());
  } catch (...) {
    err = canvas_failure("Unknown error");
  }
  if (err) print("canvas: ", err.message());
  _fps_clock.start();
  report_ready(err);
}

void Canvas::resizeGL(int w, int h) {
  if (!_priv->_gl_ready) return;
  try {
    // The new size is stored before the two calls below, which take no size arguments.
    _priv->_width = w;
    _priv->_height = h;
    _priv->resizeFrameBuffers();
    _priv->updateMVPMatrices();
  } catch (const std::exception& e) {
    if (!std::exchange(_paint_failed, true)) print("canvas resize: ", e.what());
  }
}

void Canvas::handle_screen_changed(QScreen* screen) {
  // Setter bits must have been handed on by apply_changes_stage1 before control returned to the
  // event loop. This change goes straight into _changes1, so it bypasses _changes.
  TULK_INVARIANT(_changes == 0);
  if (screen) _priv->_dpr = screen->devicePixelRatio();
  _priv->_changes1 |= CHG_PIXEL_RATIO;
  update();
}

void Canvas::paintGL() {
  PRIV& p = *_priv;
  if (!p._gl_ready) return;
  try {
    p.paintFrame(defaultFramebufferObject());
    if (p._debug_fps) count_frame();
  } catch (const std::exception& e) {
    // Printed once; the frame stays blank.
    if (!std::exchange(_paint_failed, true)) print("canvas paint: ", e.what());
    p._funcs.glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    p._funcs.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Empties the GL error queue so that old errors are not blamed on the next frame. The bound of
    // 8 prevents an endless loop should glGetError keep returning errors, as it can without a
    // working context.
    for (int i = 0; i < 8 && p._funcs.glGetError() != GL_NO_ERROR; ++i) {
    }
  }
}

void Canvas::count_frame() {
  ++_frames;
  const qint64 ms = _fps_clock.elapsed();
  if (ms < 1000) return;
  // 50 frames in 1250 ms print as 40. The real elapsed time is used because the interval ends with
  // the first frame after a full second.
  print(1, "FPS ", _frames * 1000.0 / static_cast<double>(ms));
  _frames = 0;
  _fps_clock.restart();
}

}  // namespace tulk::proofread
