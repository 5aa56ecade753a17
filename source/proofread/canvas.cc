#include "proofread/canvas.hh"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "corelib/print.hh"
#include "proofread/canvas-error.hh"

namespace tulk::proofread {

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

Canvas::Canvas(QWidget* parent) : QOpenGLWidget(parent) {
  qRegisterMetaType<std::error_code>();
  if (wants_fps(std::getenv("TULK_DEBUG"))) {
    _fps_timer.setInterval(10);
    connect(&_fps_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    _fps_timer.start();
  }
}

Canvas::~Canvas() = default;

void Canvas::set_scale_factor(int value) {
  if (value == _scale_factor) return;
  _scale_factor = value;
  _changes |= CHG_SCALE;
}

void Canvas::set_slice_pars(unsigned shown, unsigned total) {
  _slice_shown = shown;
  _slice_total = total;
  _changes |= CHG_SLICE_PARS;
}

void Canvas::set_slice_mode(bool on) {
  _slice_mode = on;
  _changes |= CHG_SLICE_MODE;
}

void Canvas::set_data_only(bool on) {
  _data_only = on;
  _changes |= CHG_DATA_ONLY;
}

void Canvas::apply_changes_stage1() {
  if (_changes == 0) return;
  _changes = 0;
  update();
}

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
  if (_ready_sent || isValid()) return;
  report_ready(canvas_errc::no_context);
}

void Canvas::initializeGL() {
  const QSurfaceFormat f = context()->format();
  const auto* version = reinterpret_cast<const char*>(context()->functions()->glGetString(GL_VERSION));
  print("canvas: OpenGL ", f.majorVersion(), ".", f.minorVersion(), " (", version ? version : "?", ")");
  if (f.version() < qMakePair(3, 3)) {
    report_ready(canvas_errc::old_context);
    return;
  }
  _gl_ok = true;
  _fps_clock.start();
  report_ready({});
}

void Canvas::paintGL() {
  QOpenGLFunctions* gl = context()->functions();
  gl->glClearColor(0.f, 0.f, 0.f, 1.f);
  gl->glClear(GL_COLOR_BUFFER_BIT);
  if (_gl_ok && _fps_timer.isActive()) count_frame();
}

void Canvas::count_frame() {
  ++_frames;
  const qint64 ms = _fps_clock.elapsed();
  if (ms < 1000) return;
  print("fps: ", _frames * 1000.0 / static_cast<double>(ms));
  _frames = 0;
  _fps_clock.restart();
}

}  // namespace tulk::proofread
