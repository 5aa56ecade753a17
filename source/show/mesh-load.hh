// Reading surface meshes from a small subset of Wavefront OBJ text: "v"
// and "vn" lines of three numbers, "f" lines of three vertex references
// (v, v/vt, v/vt/vn or v//vn); "o", "g", "s", "mtllib", "usemtl" and "#"
// lines are ignored, anything else is refused.
//
//   auto [verts, indices] = load_mesh("region.obj");  // throws
//
// Positions use the node coordinates' fixed point; each vertex's normal
// (the "vn" line of the same rank) is packed as signed 2-10-10-10 with x
// in the high bits. A triangle on a vertex with a coordinate that is not
// a number is dropped. Plain values; any thread. Errors: std::runtime_error
// with the whole message ("Failed to open", "Unknown line: ", ...).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace tulk::show {

struct MeshVert {
  std::array<std::int32_t, 3> pos{};
  // The packed normal; while reading, 1 marks a position that is not a
  // number.
  std::uint32_t norm = 0;
};
static_assert(sizeof(MeshVert) == 16);

using MeshData = std::pair<std::vector<MeshVert>, std::vector<std::uint32_t>>;

MeshData load_mesh(const std::filesystem::path& file);

// A unit normal's components (-1 to 1) as the vertex word.
std::uint32_t pack_normal(double x, double y, double z);

}  // namespace tulk::show
