/*
 * Scans the pattern once, copying plain characters and replacing each % pair by a component of the
 * input path. It works on the text of the path alone.
 */
#include "map/name-pattern.hh"

#include <cctype>
#include <filesystem>

#include "corelib/print.hh"

namespace tulk::map {

std::string expand_output_pattern(std::string_view pattern, std::string_view input) {
  const std::filesystem::path path(input);
  const auto invalid = [&] { return reported_error(str_glue("invalid <pattern>: `", pattern, "'")); };
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (++i == pattern.size()) throw invalid();
    const char letter = pattern[i];
    std::string value;
    // Both cases share a branch, while letter keeps the case that decides whether an empty value
    // is an error: for input a/b, %e throws and %E adds nothing.
    switch (std::tolower(static_cast<unsigned char>(letter))) {
      case '%':
        if (letter != '%') throw invalid();
        out += '%';
        continue;
      case 'n':
        value = path.filename().string();
        break;
      case 'p':
        value = path.parent_path().string();
        break;
      case 's':
        value = path.stem().string();
        break;
      case 'e':
        value = path.extension().string();
        break;
      default:
        throw invalid();
    }
    if (value.empty() && std::islower(static_cast<unsigned char>(letter)))
      throw reported_error(str_glue("empty for `%", letter, "'"));
    out += value;
  }
  // Reached with an empty pattern, or with one like "%E" when the input has no extension.
  if (out.empty()) throw invalid();
  return out;
}

}  // namespace tulk::map
