// A bare QOpenGLWidget that hands its GL events to an editor session, as
// the editor's canvas does (sizes in device pixels), for the tests that
// run the session's GL side in a real context.
#pragma once

#include <QOpenGLWidget>
#include <QSurfaceFormat>

#include <memory>

namespace fix_testing {

template <class Session>
class session_canvas : public QOpenGLWidget {
 public:
  explicit session_canvas(std::shared_ptr<Session> s) : _session(std::move(s)) {}
  ~session_canvas() override {
    makeCurrent();
    _session->deinit_opengl();
    doneCurrent();
  }

 protected:
  void initializeGL() override {
    const int f = static_cast<int>(devicePixelRatio());
    _session->init_opengl(f, width() * f, height() * f);
  }
  void resizeGL(int w, int h) override {
    const int f = static_cast<int>(devicePixelRatio());
    _session->canvas_resize(w * f, h * f);
  }
  void paintGL() override { _session->canvas_render(); }

 private:
  std::shared_ptr<Session> _session;
};

// Before the QApplication: every context OpenGL 3.3 core, as the programs ask.
inline void use_gl33_core() {
  QSurfaceFormat fmt;
  fmt.setVersion(3, 3);
  fmt.setProfile(QSurfaceFormat::CoreProfile);
  QSurfaceFormat::setDefaultFormat(fmt);
}

}  // namespace fix_testing
