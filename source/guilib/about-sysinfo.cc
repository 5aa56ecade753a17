#include "guilib/detail/about-priv.hh"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSysInfo>
#include <QWindow>

namespace tulk {
namespace {

struct gl_strings {
  QString vendor, version, renderer;
};

QString gl_string(QOpenGLFunctions& f, GLenum name) {
  const GLubyte* s = f.glGetString(name);
  return s ? QString::fromLatin1(reinterpret_cast<const char*>(s)) : QString();
}

// The strings of the context current on the surface; empty when it cannot
// be made current.
gl_strings read_on(QOpenGLContext& ctx, QSurface& surface) {
  gl_strings out;
  if (!ctx.makeCurrent(&surface)) return out;
  QOpenGLFunctions* f = ctx.functions();
  out = {gl_string(*f, GL_VENDOR), gl_string(*f, GL_VERSION), gl_string(*f, GL_RENDERER)};
  ctx.doneCurrent();
  return out;
}

// The shared context of the programs, current on the dialog's window when
// that window can take OpenGL, else on an offscreen surface of its format.
gl_strings read_gl(QWidget& window) {
  QOpenGLContext* shared = QOpenGLContext::globalShareContext();
  if (!shared) return {};
  QWindow* handle = window.window()->windowHandle();
  if (handle && handle->supportsOpenGL()) {
    gl_strings out = read_on(*shared, *handle);
    if (!out.renderer.isEmpty()) return out;
  }
  QOffscreenSurface surface;
  surface.setFormat(shared->format());
  surface.create();
  return surface.isValid() ? read_on(*shared, surface) : gl_strings{};
}

}  // namespace

void AboutDialog::PRIV::setup_sysinfo(QWidget& window) {
  if (sysinfo_filled) return;
  const gl_strings gl = read_gl(window);
  QString text;
  text += QStringLiteral("CPU: %1\n").arg(QSysInfo::currentCpuArchitecture());
  text += QStringLiteral("Kernel: %1 %2\n").arg(QSysInfo::kernelType(), QSysInfo::kernelVersion());
  text += QStringLiteral("Device: %1 %2\n").arg(QSysInfo::productType(), QSysInfo::productVersion());
  text += QStringLiteral("Qt: %1 (%2)\n").arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR));
  text += QStringLiteral("OpenGL Vendor: %1\n").arg(gl.vendor);
  text += QStringLiteral("OpenGL Version: %1\n").arg(gl.version);
  text += QStringLiteral("OpenGL Renderer: %1\n").arg(gl.renderer);
  text_sysinfo->setPlainText(text);
  sysinfo_filled = true;
}

}  // namespace tulk
