// The GL error check that follows every GL call of the canvas.
//
//   _funcs.glBindVertexArray(vao);
//   _check();
//
// A pending GL error throws std::runtime_error "<file>:<line>: GL Error
// <code>" naming the call site. A quiet checker (tear-down, where nothing
// may throw) prints the same text as a debug line instead.
// Threads: the thread whose GL context is current.
#pragma once

#include <source_location>

#include "fix/opengl-functions.hh"

namespace tulk::proofread {

class gl_checker {
 public:
  explicit gl_checker(fix::OpenGLFunctions& funcs) noexcept : _funcs(&funcs) {}

  void operator()(std::source_location at = std::source_location::current()) const;
  // Tear-down: errors are printed, never thrown.
  void set_quiet(bool quiet) noexcept { _quiet = quiet; }

 private:
  fix::OpenGLFunctions* _funcs;
  bool _quiet = false;
};

}  // namespace tulk::proofread
