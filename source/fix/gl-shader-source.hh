// The pieces a shader is compiled from: its source text with a define text
// put in after the version line.
//
// shader_pieces(source, defines):
//   - empty defines: the source alone;
//   - a source with a line feed: the first line with its line feed, the
//     defines, "\n#line 2\n" (compiler messages keep the file's line
//     numbers) and the rest of the source (possibly empty);
//   - a source without a line feed: the source, then the defines.
// The pieces view the arguments' characters and live no longer than they.
// Pure function: any thread, never throws beyond std::bad_alloc.
#pragma once

#include <string_view>
#include <vector>

namespace tulk::gl {

inline constexpr std::string_view line_directive = "\n#line 2\n";

std::vector<std::string_view> shader_pieces(std::string_view source, std::string_view defines);

}  // namespace tulk::gl
