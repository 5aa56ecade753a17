/*
 * Splices defines into shader source as a list of views, copying no text.
 */
#include "fix/gl-shader-source.hh"

namespace tulk::gl {

std::vector<std::string_view> shader_pieces(std::string_view source, std::string_view defines) {
  if (defines.empty()) return {source};
  auto eol = source.find('\n');
  if (eol == std::string_view::npos) return {source, defines};
  // If eol is the last character, substr(size()) is empty and doesn't throw.
  return {source.substr(0, eol + 1), defines, line_directive, source.substr(eol + 1)};
}

}  // namespace tulk::gl
