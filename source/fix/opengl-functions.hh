// OpenGLFunctions: the editor's GL function provider for the Qt-free GL
// layer (gl-provider.hh): Qt's table of the OpenGL 3.3 core entry points.
// The canvas uses it as SessionImpl<Window::Adapter, OpenGLFunctions>.
//
// Threads: bind and call it only with the canvas's context current.
// Errors: initializeOpenGLFunctions() returns false below a 3.3 core
// context; gl::init_functions turns that into an exception.
#pragma once

#include <QOpenGLFunctions_3_3_Core>

namespace tulk::fix {

class OpenGLFunctions : public QOpenGLFunctions_3_3_Core {};

}  // namespace tulk::fix
