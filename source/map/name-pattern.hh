// Output names built from an input path by a pattern:
//   %%  a single %
//   %n  the file name (last component)       %N  the same, may be empty
//   %p  the parent path                      %P
//   %s  the stem (file name less extension)  %S
//   %e  the extension, from the last dot on  %E
// Every other character is copied. Example: data/a.swc.gz with
// "%p/%S-x%E" gives "data/a.swc-x.gz".
#pragma once

#include <string>
#include <string_view>

namespace tulk::map {

// Throws tulk::reported_error "empty for `%<letter>'" when a lower-case
// letter's value is empty, and "invalid <pattern>: `<pattern>'" when the
// pattern has another character after a %, ends in a lone %, or gives an
// empty name.
std::string expand_output_pattern(std::string_view pattern, std::string_view input);

}  // namespace tulk::map
