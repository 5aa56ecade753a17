#include "proofread/canvas-gl-check.hh"

#include "corelib/print.hh"

namespace tulk::proofread {

void gl_checker::operator()(std::source_location at) const {
  const GLenum err = _funcs->glGetError();
  if (err == GL_NO_ERROR) return;
  if (_quiet) {
    try {
      print(at.file_name(), ":", at.line(), ": GL Error ", err);
    } catch (...) {
      // A debug line that cannot be made is dropped.
    }
    return;
  }
  report(at.file_name(), ":", at.line(), ": GL Error ", err);
}

}  // namespace tulk::proofread
