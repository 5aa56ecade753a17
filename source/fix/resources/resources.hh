// The editor's resource set "fix" (fix.qrc): its GLSL sources under
// ":/glsl/" and the toolbar icons under ":/icons/hicolor/32/", compiled into
// every program that links TulkFixResources (tulk-fix, tulk-proofread).
//
//   tulk::fix::init_resources();   // once, before icons are looked up
//   tulk::gl::Shader<F> vs;
//   vs.create(tulk::fix::Resources{}, GL_VERTEX_SHADER, "/glsl/edge.vert", {});
//
// Resources::load takes a path without the colon ("/glsl/edge.vert") and
// returns the file's whole content, or an empty array when the set has no
// such file; the shader wrappers turn that into an error naming the path.
// Threads: any; Qt's resource tables are read-only once registered.
#pragma once

#include <QByteArray>

namespace tulk::fix {

// Registers the set with Qt's resource system; later calls do nothing. A
// static library's set is not registered by linking alone.
void init_resources();

struct Resources {
  QByteArray load(const char* path) const;
};

}  // namespace tulk::fix
