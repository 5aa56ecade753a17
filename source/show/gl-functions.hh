// tulk::gl::GlobalFunctions: the viewer's GL function provider for the
// Qt-free GL layer (fix/gl-provider.hh), over libepoxy's process-wide
// entry points. Include this header before any of the layer's: epoxy must
// come before the system's GL header, which it then replaces.
//
// Every member forwards to the entry point of its name, so the wrappers'
// `this->glFoo(...)` and the viewer's own calls go the same way.
//
// Threads: only with the canvas's context current.
// Errors: initializeOpenGLFunctions() is false below desktop GL 3.3.
#pragma once

#include <epoxy/gl.h>

#include "fix/gl-provider.hh"

namespace tulk::gl {

class GlobalFunctions {
 public:
  bool initializeOpenGLFunctions() const { return epoxy_is_desktop_gl() && epoxy_gl_version() >= 33; }

// The name expands to epoxy's, member and call alike.
#define TULK_GL_FORWARD(name) \
  template <class... A>       \
  auto name(A... a) const {   \
    return ::name(a...);      \
  }
  TULK_GL_FORWARD(glActiveTexture)
  TULK_GL_FORWARD(glAttachShader)
  TULK_GL_FORWARD(glBindBuffer)
  TULK_GL_FORWARD(glBindFramebuffer)
  TULK_GL_FORWARD(glBindTexture)
  TULK_GL_FORWARD(glBindVertexArray)
  TULK_GL_FORWARD(glBlendFuncSeparate)
  TULK_GL_FORWARD(glBlitFramebuffer)
  TULK_GL_FORWARD(glBufferData)
  TULK_GL_FORWARD(glCheckFramebufferStatus)
  TULK_GL_FORWARD(glClear)
  TULK_GL_FORWARD(glClearColor)
  TULK_GL_FORWARD(glClearDepth)
  TULK_GL_FORWARD(glCompileShader)
  TULK_GL_FORWARD(glCreateProgram)
  TULK_GL_FORWARD(glCreateShader)
  TULK_GL_FORWARD(glDeleteBuffers)
  TULK_GL_FORWARD(glDeleteFramebuffers)
  TULK_GL_FORWARD(glDeleteProgram)
  TULK_GL_FORWARD(glDeleteShader)
  TULK_GL_FORWARD(glDeleteTextures)
  TULK_GL_FORWARD(glDeleteVertexArrays)
  TULK_GL_FORWARD(glDetachShader)
  TULK_GL_FORWARD(glDisable)
  TULK_GL_FORWARD(glDrawArrays)
  TULK_GL_FORWARD(glDrawBuffers)
  TULK_GL_FORWARD(glDrawElements)
  TULK_GL_FORWARD(glEnable)
  TULK_GL_FORWARD(glEnableVertexAttribArray)
  TULK_GL_FORWARD(glFlush)
  TULK_GL_FORWARD(glFramebufferTexture2D)
  TULK_GL_FORWARD(glGenBuffers)
  TULK_GL_FORWARD(glGenFramebuffers)
  TULK_GL_FORWARD(glGenTextures)
  TULK_GL_FORWARD(glGenVertexArrays)
  TULK_GL_FORWARD(glGetError)
  TULK_GL_FORWARD(glGetIntegerv)
  TULK_GL_FORWARD(glGetProgramInfoLog)
  TULK_GL_FORWARD(glGetProgramiv)
  TULK_GL_FORWARD(glGetShaderInfoLog)
  TULK_GL_FORWARD(glGetShaderiv)
  TULK_GL_FORWARD(glGetUniformLocation)
  TULK_GL_FORWARD(glLinkProgram)
  TULK_GL_FORWARD(glMultiDrawElements)
  TULK_GL_FORWARD(glPixelStorei)
  TULK_GL_FORWARD(glPolygonMode)
  TULK_GL_FORWARD(glReadBuffer)
  TULK_GL_FORWARD(glReadPixels)
  TULK_GL_FORWARD(glShaderSource)
  TULK_GL_FORWARD(glTexImage2D)
  TULK_GL_FORWARD(glTexImage3D)
  TULK_GL_FORWARD(glTexParameteri)
  TULK_GL_FORWARD(glUniform1f)
  TULK_GL_FORWARD(glUniform1i)
  TULK_GL_FORWARD(glUniform1ui)
  TULK_GL_FORWARD(glUniform2i)
  TULK_GL_FORWARD(glUniform2f)
  TULK_GL_FORWARD(glUniform3f)
  TULK_GL_FORWARD(glUniform3i)
  TULK_GL_FORWARD(glUniform3fv)
  TULK_GL_FORWARD(glUniform4f)
  TULK_GL_FORWARD(glUniformMatrix4fv)
  TULK_GL_FORWARD(glUseProgram)
  TULK_GL_FORWARD(glVertexAttribIPointer)
  TULK_GL_FORWARD(glVertexAttribPointer)
  TULK_GL_FORWARD(glViewport)
#undef TULK_GL_FORWARD
};

}  // namespace tulk::gl
