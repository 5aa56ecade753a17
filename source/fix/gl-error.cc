/*
 * Gives GL error codes names and portable conditions through one shared category, which
 * check_error uses to word its debug line.
 */
#include "fix/gl-error.hh"

#include <cerrno>

#include "corelib/print.hh"

namespace tulk::gl {

const char* opengl_category::name() const noexcept { return "opengl"; }

std::string opengl_category::message(int code) const {
  switch (code) {
    case 0:
      return "No error";
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
    default:
      return "Unknown error";
  }
}

std::error_condition opengl_category::default_error_condition(int code) const noexcept {
  if (code == 0) return {0, std::generic_category()};
  // Lets such a code compare equal to std::errc::not_enough_memory.
  if (code == GL_OUT_OF_MEMORY) return {ENOMEM, std::generic_category()};
  return {code, *this};
}

const std::error_category& error_category() noexcept {
  // Categories compare by address, so all codes must share this one object.
  static const opengl_category category;
  return category;
}

void check_error(GLenum err, const char* what) noexcept {
  if (err == 0) return;
  // Building the message can throw, and an exception leaving this noexcept function would end the
  // program.
  try {
    print(what, ": ", error_category().message(static_cast<int>(err)));
  } catch (...) {
    // A debug line that cannot be formatted is dropped.
  }
}

}  // namespace tulk::gl
