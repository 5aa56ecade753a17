// A desktop GL 3.3 core context without any window or display server, for
// tests and benchmarks of GL code: Mesa's surfaceless EGL platform, no
// config (EGL_KHR_no_config_context), made current on the calling thread.
// Drawing goes into framebuffer objects the caller makes. False when the
// platform offers no such context; the context lives until the process
// ends. Header-only, over libepoxy.
#pragma once

#include <epoxy/egl.h>

namespace tulk_test {

inline bool make_surfaceless_gl_context() {
  EGLDisplay d = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, nullptr, nullptr)) return false;
  if (!eglBindAPI(EGL_OPENGL_API)) return false;
  const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION,       3,
                          EGL_CONTEXT_MINOR_VERSION,       3,
                          EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                          EGL_NONE};
  EGLContext ctx = eglCreateContext(d, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
  return ctx != EGL_NO_CONTEXT && eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx);
}

}  // namespace tulk_test
