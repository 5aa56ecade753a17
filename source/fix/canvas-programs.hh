// The canvas's eight GL programs and their uniform locations: which
// sources and defines build each, and which uniforms the set-up looks up
// (in this order) and painting sets. A location is -1 when the program has
// no such uniform (optimised away); setting it is then a no-op.
// Constant data and plain records.
#pragma once

#include <GL/gl.h>

#include <array>
#include <string_view>
#include <utility>

namespace tulk::fix {

// edge and vert2; their pick variants keep edge_id in the place of colors.
struct graph_uniforms {
  GLint pos_offset = -1, colors = -1, mProj = -1, thickness = -1, mView = -1;
};
struct pick_uniforms {
  GLint pos_offset = -1, edge_id = -1, mProj = -1, thickness = -1, mView = -1;
};
struct line_uniforms {
  GLint p0int = -1, color = -1, mProj = -1, umpp = -1, mView = -1;
};
struct mark_uniforms {
  GLint center = -1, color = -1, p0int = -1, mProj = -1, umpp = -1, mView = -1;
};
// The edge programs' sources: the samplers of the vertex buffer and the
// draw list, and whether a draw list is read at all.
struct edge_source_uniforms {
  GLint vertices = -1, indices = -1, listed = -1;
};
struct volume_uniforms {
  GLint color_volume = -1, mrProj = -1, mrTex = -1, mrView = -1, xfunc_cube = -1, zparsCube = -1;
};

template <class U>
using uniform_names = std::initializer_list<std::pair<const char*, GLint U::*>>;

inline const uniform_names<graph_uniforms> graph_uniform_names{
    {"pos_offset", &graph_uniforms::pos_offset}, {"colors[0]", &graph_uniforms::colors},
    {"mProj", &graph_uniforms::mProj},           {"thickness", &graph_uniforms::thickness},
    {"mView", &graph_uniforms::mView}};
inline const uniform_names<pick_uniforms> pick_uniform_names{
    {"pos_offset", &pick_uniforms::pos_offset}, {"edge_id", &pick_uniforms::edge_id},
    {"mProj", &pick_uniforms::mProj},           {"thickness", &pick_uniforms::thickness},
    {"mView", &pick_uniforms::mView}};
inline const uniform_names<line_uniforms> line_uniform_names{
    {"p0int", &line_uniforms::p0int}, {"color", &line_uniforms::color}, {"mProj", &line_uniforms::mProj},
    {"umpp", &line_uniforms::umpp},   {"mView", &line_uniforms::mView}};
inline const uniform_names<mark_uniforms> mark_uniform_names{
    {"center", &mark_uniforms::center}, {"color", &mark_uniforms::color}, {"p0int", &mark_uniforms::p0int},
    {"mProj", &mark_uniforms::mProj},   {"umpp", &mark_uniforms::umpp},   {"mView", &mark_uniforms::mView}};
inline const uniform_names<edge_source_uniforms> edge_source_uniform_names{
    {"vertices", &edge_source_uniforms::vertices},
    {"indices", &edge_source_uniforms::indices},
    {"listed", &edge_source_uniforms::listed}};
inline const uniform_names<volume_uniforms> volume_uniform_names{
    {"color_volume", &volume_uniforms::color_volume}, {"mrProj", &volume_uniforms::mrProj},
    {"mrTex", &volume_uniforms::mrTex},               {"mrView", &volume_uniforms::mrView},
    {"xfunc_cube", &volume_uniforms::xfunc_cube},     {"zparsCube", &volume_uniforms::zparsCube}};

// The samplers of the sort program and the texture units they read.
inline constexpr std::array<std::pair<const char*, GLint>, 6> sort_samplers{{
    {"tex_opaque_color", 4},
    {"tex_opaque_depth", 3},
    {"tex_surface_color", 6},
    {"tex_surface_depth", 5},
    {"tex_volume0_color", 8},
    {"tex_volume0_depth", 7},
}};

// The texture units of the edge programs' buffer textures: the vertex
// array's buffer (RGBA32I, a texel per vertex) and the draw list (R32UI).
inline constexpr GLint edge_vertex_unit = 9;
inline constexpr GLint edge_index_unit = 10;
// The vertices that draw the segments of n points (a polyline, or a draw
// list with its restart entries) with the edge programs: a triangle each.
constexpr GLsizei edge_segment_vertices(GLsizei n) { return n > 1 ? 3 * (n - 1) : 0; }

inline constexpr std::string_view pick_define = "#define PICK_MODE";

}  // namespace tulk::fix
