// The canvas's vertex: a point in the graph model's fixed point (x, y, z,
// 1/1024 unit, as in tulk::node_attr) and the node's 32-bit attribute word;
// 16 bytes, attribute 0 the point (ivec3), attribute 1 the word (uint).
// A plain value type.
#pragma once

#include <array>
#include <utility>
#include <vector>

namespace tulk::gl {

using canvas_vertex = std::pair<std::array<int, 3>, unsigned int>;
static_assert(sizeof(canvas_vertex) == 16);

// A path is already in vertex form.
inline const std::vector<canvas_vertex>& pathToPathGL(const std::vector<canvas_vertex>& path) { return path; }

}  // namespace tulk::gl
