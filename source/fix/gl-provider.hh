// What the GL wrappers need of a function provider, and the GL names they
// use.
//
// A provider (`Funcs`) is any default-constructible class with
// `initializeOpenGLFunctions()` returning bool and the GL 3.3 core entry
// points as members (glGenTextures, glTexImage2D, ...): Qt's versioned
// function table in the editor, a table over the process-wide entry points
// in the viewer, a recording table in the tests. Each wrapper derives from
// its provider non-publicly, so it carries its own table and binds it in
// its create operation.
//
// Threads: only the thread whose GL context is current.
// Errors: init_functions throws std::runtime_error "failed to initialize
// opengl functions" when the table cannot be bound.
#pragma once

// The system header brings the GL 3.3 constants and types (GLuint, GLenum,
// GL_TEXTURE_2D, ...); no entry point is called through it. Qt's own GL
// headers may come before or after it.
#include <GL/gl.h>

#include <concepts>
#include <stdexcept>

namespace tulk::gl {

template <class Funcs>
concept function_provider = requires(Funcs& f) {
  { f.initializeOpenGLFunctions() } -> std::convertible_to<bool>;
};

// Binds the table of `self` to the current context.
template <class Funcs>
void init_functions(Funcs& self) {
  if (!self.initializeOpenGLFunctions()) throw std::runtime_error("failed to initialize opengl functions");
}

}  // namespace tulk::gl
