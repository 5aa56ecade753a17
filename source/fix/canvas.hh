// tulk::fix::Canvas: the editor's OpenGL view. It draws nothing itself:
// every GL and pointer event goes to the session, sizes in device pixels,
// positions in logical pixels (the session scales them).
//
// Ownership: a Qt child of the window form; holds the session (bind) until
// it is destroyed, tearing the session's GL state down first.
// Threads: GUI thread only. Errors: the session reports its own.
#pragma once

#include <QOpenGLWidget>

#include <memory>

class QScreen;

namespace tulk::fix {

class Session;

class Canvas : public QOpenGLWidget {
  Q_OBJECT

 public:
  explicit Canvas(QWidget* parent = nullptr);
  ~Canvas() override;
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Shares the session's ownership; std::bad_weak_ptr when nobody owns it.
  void bind(Session* session);

 public Q_SLOTS:
  void handle_screen_changed(QScreen* screen);

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  std::shared_ptr<Session> _session;
};

}  // namespace tulk::fix
