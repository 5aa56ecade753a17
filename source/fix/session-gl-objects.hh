// The session's canvas state: the GL objects of the canvas (framebuffers,
// programs and their uniforms, the session's vertex buffers) and the view
// geometry computed from the view parameters (sizes, matrices, zoom
// limits, the inset). Members of SessionImpl, read by painting and
// picking; the set-up (session-gl-setup.hh) and the view updates
// (session-gl-geometry.hh) write them.
//
// Ownership: the GL names are made and deleted only by the set-up and
// teardown with the context current (see the wrappers in fix/gl-*.hh).
// Threads: the GUI thread, which owns the context.
#pragma once

#include <array>
#include <cstdint>

#include "fix/canvas-programs.hh"
#include "fix/gl-buffer-textures.hh"
#include "fix/gl-framebuffer.hh"
#include "fix/gl-shader.hh"
#include "fix/mat4.hh"
#include "fix/vertex-array-manager.hh"
#include "fix/view-geometry.hh"

namespace tulk::fix {

template <class GL>
struct canvas_gl {
  bool ready = false;          // the whole set-up succeeded
  bool functions = false;      // the session's own table is bound
  gl::Framebuffer<GL> opaque, surface, volume0, scale;
  gl::PickFramebuffer<GL> pick;
  gl::Program<GL> edge, vert2, edge_pick, vert2_pick, line, mark, volume, sort;
  graph_uniforms u_edge, u_vert2;
  pick_uniforms u_edge_pick, u_vert2_pick;
  edge_source_uniforms u_edge_src, u_edge_pick_src;
  line_uniforms u_line;
  mark_uniforms u_mark;
  volume_uniforms u_volume;
  gl::canvas_vertex_pool<GL> pool;
  unsigned line_buffer = 0, path_buffer = 0, mark_buffer = 0;  // pool slots
  // What the edge programs read: the pool's buffers and the edge draw lists.
  gl::BufferTextures<GL> edge_textures;
  std::array<GLint, 2> max_viewport{0, 0};  // GL_MAX_VIEWPORT_DIMS
  std::array<int, 2> cube_texture{0, 0};  // global, close-up: ViewerShared records
};

// Per view target: 0 global, 1 close-up (also the mixed view), 2 inset.
struct view_matrices {
  mat4<float> mView, mrView, mProj, mrProj, mrTex;
};

struct view_geometry {
  double scale_factor = 1;      // the canvas's device pixel ratio
  int canvas_w = 0, canvas_h = 0;  // device pixels
  framebuffer_sizes fb;         // the views' framebuffers and the inset
  int tex_w = 0, tex_h = 0;     // the full-size framebuffers' textures
  bool tex_sized = false;       // set by the first resize
  std::array<view_matrices, 3> mat{};
  std::array<zoom_limits, 2> limits{};  // zoom limits: global, close-up
  std::array<double, 3> inset_center{0, 0, 0};
  double inset_zoom = 1;
};

}  // namespace tulk::fix
