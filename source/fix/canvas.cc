/*
 * Forwards Qt's widget events to a shared session and keeps the GL state's lifetime inside the
 * widget's context. Once bind has stored the session, initializeGL sets up its GL side, resizeGL
 * and paintGL drive it, and the mouse handlers pass on input. With no session bound, the handlers
 * do nothing.
 */
#include "fix/canvas.hh"

#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

#include <sstream>

#include "corelib/print.hh"
#include "fix/session.hh"

namespace tulk::fix {

Canvas::Canvas(QWidget* parent) : QOpenGLWidget(parent) { print("canvas ctor"); }

Canvas::~Canvas() {
  if (!_session) return;
  // The session's GL objects belong to this widget's context.
  if (context()) {
    makeCurrent();
    _session->deinit_opengl();
    doneCurrent();
  }
  _session.reset();
}

// Must come before the widget is first shown: initializeGL returns early without a session, and
// nothing here repeats the set-up later.
void Canvas::bind(Session* session) { _session = session->shared_from_this(); }

void Canvas::initializeGL() {
  if (!_session) return;
  const int ratio = devicePixelRatio();
  _session->init_opengl(ratio, ratio * width(), ratio * height());
  QWidget* native = nativeParentWidget();
  std::ostringstream par;
  par << static_cast<const void*>(native);
  print("par: ", par.str());
  // Qt can run initializeGL again after a reparent; the unique connection keeps one screen change
  // from being handled twice.
  if (native && native->windowHandle())
    connect(native->windowHandle(), &QWindow::screenChanged, this, &Canvas::handle_screen_changed,
            Qt::UniqueConnection);
}

void Canvas::resizeGL(int w, int h) {
  if (!_session) return;
  const int ratio = devicePixelRatio();
  // A 400 by 300 widget at ratio 2 is passed on as 800 by 600.
  _session->canvas_resize(w * ratio, h * ratio);
}

void Canvas::paintGL() {
  if (_session) _session->canvas_render();
}

void Canvas::handle_screen_changed(QScreen* screen) {
  if (_session && screen) _session->canvas_scale_factor_changed(static_cast<int>(screen->devicePixelRatio()));
}

void Canvas::mousePressEvent(QMouseEvent* event) {
  // A right press alone opens the context menu.
  if (!_session || event->buttons() == Qt::RightButton) return;
  // buttons() is the whole set held down, so left together with right gives 0, not 1.
  const int button = event->buttons() == Qt::LeftButton ? 1 : 0;
  const auto m = event->modifiers();
  _session->canvas_pressed(button, event->localPos().x(), event->localPos().y(), m & Qt::ShiftModifier,
                           m & Qt::ControlModifier, m & Qt::AltModifier, false);
}

void Canvas::mouseReleaseEvent(QMouseEvent* event) {
  if (_session) _session->canvas_released(0, event->localPos().x(), event->localPos().y());
}

void Canvas::mouseMoveEvent(QMouseEvent* event) {
  if (_session) _session->canvas_motion(event->localPos().x(), event->localPos().y());
}

void Canvas::wheelEvent(QWheelEvent* event) {
  // Qt reports 120 per ordinary wheel notch, so one notch is 1.0 and finer devices give fractions.
  if (_session) _session->canvas_scroll(event->angleDelta().y() / 120.0);
}

}  // namespace tulk::fix
