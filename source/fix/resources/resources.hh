// The editor's resource set "fix" (fix.qrc): its GLSL sources under
// ":/glsl/" and the toolbar icons under ":/icons/hicolor/32/", compiled into
// every program that links TulkFixResources (tulk-fix, tulk-proofread).
//
//   tulk::fix::init_resources();   // once, before icons are looked up
//   tulk::gl::Shader<F> vs;
//   vs.create(tulk::fix::Resources{}, GL_VERTEX_SHADER, "/glsl/edge.vert", {});
//
// theme_icon(name) gives the icon theme's icon of that name, else the set's
// own (":/icons/hicolor/32/<name>.svg": that folder carries no theme index,
// and the system's hicolor index hides it from Qt's theme lookup), else the
// empty icon of the file name "." (shows nothing); has_bundled_icon tells
// whether the set has its own.
//
// Resources::load takes a path without the colon ("/glsl/edge.vert") and
// returns the file's whole content, or an empty array when the set has no
// such file; the shader wrappers turn that into an error naming the path.
// Threads: load any; theme_icon the GUI thread (QIcon). Registration:
// any; Qt's resource tables are read-only once registered.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QString>

namespace tulk::fix {

// Registers the set with Qt's resource system; later calls do nothing. A
// static library's set is not registered by linking alone.
void init_resources();

QIcon theme_icon(const QString& name);
bool has_bundled_icon(const QString& name);

struct Resources {
  QByteArray load(const char* path) const;
};

}  // namespace tulk::fix
