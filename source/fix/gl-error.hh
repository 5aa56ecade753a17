// GL error codes as std::error_code values and the report of a GL error.
//
// error_category() is the process-wide "opengl" category: its messages are
// the names of the GL error codes ("GL_INVALID_ENUM", ...; "No error" for
// 0, "Unknown error" for the rest); 0 maps to the generic success condition
// and GL_OUT_OF_MEMORY to the generic out-of-memory condition.
//
// check_error(err, what) only reports: for a non-zero err it prints the
// debug line "<what>: <message>" (visible with TULK_DEBUG). It never throws,
// so callers use it where a GL error must not stop the program.
//
// Threads: both are safe on any thread; GL codes come from the GL thread.
#pragma once

#include <GL/gl.h>

#include <string>
#include <system_error>

namespace tulk::gl {

class opengl_category final : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
  std::error_condition default_error_condition(int code) const noexcept override;
};

const std::error_category& error_category() noexcept;

void check_error(GLenum err, const char* what) noexcept;

}  // namespace tulk::gl
