// SessionImpl: the canvas's GL set-up and teardown (included by
// session-impl.hh). The canvas calls init_opengl from its GL
// initialisation and deinit_opengl from its destructor, each with its
// context current; canvas_ready then hands over to the connection or the
// login dialog.
//
// A set-up that fails deletes what it made and shows the critical error
// "Unable to initialize canvas." with the reason; the canvas then stays
// without GL state and paints nothing. The teardown calls GL only through
// tables that were bound, so it is safe after any failure, also one where
// the context offered no 3.3 core table at all.
#pragma once

#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "corelib/print.hh"
#include "fix/canvas-colors.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::init_opengl(std::int32_t factor, std::int32_t width, std::int32_t height) {
  _geom.scale_factor = factor;
  _geom.canvas_w = width;
  _geom.canvas_h = height;
  print("init opengl: ", factor, " ", width, "x", height);
  std::string reason;
  try {
    init_opengl_impl();
    gl::check_error(this->glGetError(), "end initgl");
  } catch (const std::system_error& e) {
    print("canvas ready: ", e.code().message());
    reason = e.what();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (!_gl.ready) {
    teardown_gl();
    this->ui_critical_error("Unable to initialize canvas.", reason, "");
    return;
  }
  canvas_ready();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::init_opengl_impl() {
  if (!this->initializeOpenGLFunctions()) throw std::runtime_error("failed to initialize opengl functions");
  _gl.functions = true;
  _viewer_shared->initialize();
  _viewer_initialized = true;

  const auto sizes = framebuffer_size(_geom.canvas_w, _geom.canvas_h, _geom.scale_factor, _scale);
  _geom.fb = sizes;
  _geom.tex_w = texture_extent(sizes.width);
  _geom.tex_h = texture_extent(sizes.height);
  _gl.opaque.create(_geom.tex_w, _geom.tex_h);
  _gl.surface.create(_geom.tex_w, _geom.tex_h);
  _gl.pick.create(128, 128);
  _gl.volume0.create(_geom.tex_w, _geom.tex_h);
  _gl.scale.create(_geom.tex_w, _geom.tex_h);

  this->glClearColor(colors[0][0], colors[0][1], colors[0][2], 1);
  this->glClearDepth(1.0);
  this->glEnable(GL_DEPTH_TEST);
  this->glEnable(GL_BLEND);
  this->glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

  this->glGetIntegerv(GL_MAX_VIEWPORT_DIMS, _gl.max_viewport.data());
  _gl.line_buffer = _gl.pool.alloc_big(0);
  _gl.path_buffer = _gl.pool.alloc_big(0);
  this->glBindBuffer(GL_ARRAY_BUFFER, _gl.pool.info(_gl.line_buffer).vbo);
  this->glBufferData(GL_ARRAY_BUFFER, 6048, nullptr, GL_STATIC_DRAW);
  _gl.mark_buffer = _gl.pool.alloc_big(0);

  build_program(_gl.edge, "/glsl/edge.vert", nullptr, "/glsl/edge.frag", {});
  lookup_uniforms(_gl.edge, _gl.u_edge, graph_uniform_names);
  lookup_uniforms(_gl.edge, _gl.u_edge_src, edge_source_uniform_names);
  build_program(_gl.vert2, "/glsl/vert2.vert", "/glsl/vert2.geom", "/glsl/vert2.frag", {});
  lookup_uniforms(_gl.vert2, _gl.u_vert2, graph_uniform_names);
  build_program(_gl.edge_pick, "/glsl/edge.vert", nullptr, "/glsl/edge.frag", pick_define);
  lookup_uniforms(_gl.edge_pick, _gl.u_edge_pick, pick_uniform_names);
  lookup_uniforms(_gl.edge_pick, _gl.u_edge_pick_src, edge_source_uniform_names);
  build_program(_gl.vert2_pick, "/glsl/vert2.vert", "/glsl/vert2.geom", "/glsl/vert2.frag", pick_define);
  lookup_uniforms(_gl.vert2_pick, _gl.u_vert2_pick, pick_uniform_names);
  build_program(_gl.line, "/glsl/line.vert", "/glsl/line.geom", "/glsl/line.frag", {});
  lookup_uniforms(_gl.line, _gl.u_line, line_uniform_names);
  build_program(_gl.mark, "/glsl/mark.vert", "/glsl/mark.geom", "/glsl/mark.frag", {});
  lookup_uniforms(_gl.mark, _gl.u_mark, mark_uniform_names);
  build_program(_gl.volume, "/glsl/volume.vert", nullptr, "/glsl/volume.frag", {});
  lookup_uniforms(_gl.volume, _gl.u_volume, volume_uniform_names);
  const GLint volume_sampler = uniform_location(_gl.volume, "tex3d_cube");
  fail_on_gl_error("err getloc");
  build_program(_gl.sort, "/glsl/sort.vert", nullptr, "/glsl/sort.frag", {});
  std::array<GLint, sort_samplers.size()> sort_locs{};
  for (std::size_t i = 0; i < sort_samplers.size(); ++i)
    sort_locs[i] = uniform_location(_gl.sort, sort_samplers[i].first);
  fail_on_gl_error("err getloc");

  // The edge programs read their buffer textures from fixed units.
  for (const auto& [prog, u] : {std::pair{&_gl.edge, &_gl.u_edge_src}, std::pair{&_gl.edge_pick, &_gl.u_edge_pick_src}}) {
    this->glUseProgram(prog->name());
    this->glUniform1i(u->vertices, edge_vertex_unit);
    this->glUniform1i(u->indices, edge_index_unit);
  }
  // The image volume is sampled from unit 1, where cube textures are bound.
  this->glUseProgram(_gl.volume.name());
  this->glUniform1i(volume_sampler, 1);
  this->glUseProgram(_gl.sort.name());
  for (std::size_t i = 0; i < sort_samplers.size(); ++i) this->glUniform1i(sort_locs[i], sort_samplers[i].second);
  gl::check_error(this->glGetError(), "set uniforms");
  warm_graph_programs();
  _gl.ready = true;
}

// Software renderers (Mesa's llvmpipe) compile a program's machine code at
// its first draw under a given framebuffer and state; the reconstruction's
// programs would otherwise pay that in the first frame after a load, and
// the pick programs in the first click. So each draws one short polyline
// here, through the path buffer and a list of its own, into the opaque and
// the pick framebuffer under the passes' state (each pass clears its layer
// before it draws); the lists are dropped again. That state includes the
// textures bound on every unit up to the edge programs' own (the vertex
// stage's code is made for all of them): the layers that the composition
// leaves on units 3..8.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::warm_graph_programs() {
  const node_attr a(0, 0, 0, 0, 3), b(1, 0, 0, 0, 3);
  const std::array<gl::canvas_vertex, 2> pts{{{a.ipos, a.misc | misc_examined}, {b.ipos, b.misc | misc_examined}}};
  _gl.pool.upload(_gl.path_buffer, pts);
  const GLuint vao = _gl.pool.info(_gl.path_buffer).vao;
  const auto upload = [this](const std::vector<std::uint32_t>& idx) { return upload_index_list(idx); };
  this->glBindVertexArray(0);
  // Twice, so the list is 5 indices long: the renderer's code also
  // depends on whether a buffer texture's size is a power of two, and the
  // pool's buffers are one where draw lists rarely are.
  _edge_cache.cache({2, 0u, vao}, 0, 2);
  _edge_cache.cache({2, 0u, vao}, 0, 2);
  _edge_cache.finish(upload);
  _node_cache.cache({0u, vao}, 0, 1);
  _node_cache.finish(upload);
  const auto id = mat4<float>::identity();
  bind_layer_textures();
  this->glActiveTexture(GL_TEXTURE0);
  this->glEnable(GL_DEPTH_TEST);
  this->glDepthFunc(GL_LEQUAL);
  this->glBindFramebuffer(GL_FRAMEBUFFER, _gl.opaque.name());
  this->glViewport(0, 0, _geom.fb.width, _geom.fb.height);
  paintEdgeImpl(_geom.fb.width, _geom.fb.height, id, id, 0.01f, _gl.edge, _gl.u_edge, _gl.u_edge_src, _gl.vert2,
                _gl.u_vert2);
  this->glBindFramebuffer(GL_FRAMEBUFFER, _gl.pick.name());
  this->glViewport(0, 0, 13, 13);
  paintEdgeImpl(13, 13, id, id, 0.01f, _gl.edge_pick, _gl.u_edge_pick, _gl.u_edge_pick_src, _gl.vert2_pick,
                _gl.u_vert2_pick);
  this->glBindFramebuffer(GL_FRAMEBUFFER, 0);
  const auto del = [this](unsigned buf) { delete_index_list(buf); };
  _edge_cache.clear(del);
  _node_cache.clear(del);
  this->glBindBuffer(GL_ARRAY_BUFFER, _gl.pool.info(_gl.path_buffer).vbo);
  this->glBufferData(GL_ARRAY_BUFFER, 0, nullptr, GL_STATIC_DRAW);
  this->glUseProgram(0);
  gl::check_error(this->glGetError(), "warm programs");
}

// One program from a vertex, an optional geometry and a fragment source,
// all with the same defines. The shaders are deleted also when a step
// fails, so a failed set-up leaves nothing behind.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::build_program(gl::Program<GL>& prog, const char* vert, const char* geom,
                                             const char* frag, std::string_view defines) {
  gl::Shader<GL> vs, gs, fs;
  struct shaders_guard {
    gl::Shader<GL>* s[3];
    ~shaders_guard() {
      for (auto* p : s) p->destroy();
    }
  } guard{{&vs, &gs, &fs}};
  using resources = typename Adapter::Resources;
  vs.create(resources{}, GL_VERTEX_SHADER, vert, defines);
  if (geom) gs.create(resources{}, GL_GEOMETRY_SHADER, geom, defines);
  fs.create(resources{}, GL_FRAGMENT_SHADER, frag, defines);
  if (geom)
    prog.create({vs.name(), gs.name(), fs.name()});
  else
    prog.create({vs.name(), fs.name()});
  fail_on_gl_error("err link2");
}

template <class Adapter, class GL>
GLint SessionImpl<Adapter, GL>::uniform_location(const gl::Program<GL>& prog, const char* name) {
  const GLint loc = this->glGetUniformLocation(prog.name(), name);
  gl::check_error(this->glGetError(), "get uniform loc");
  if (loc == -1) print("get loc failed: ", prog.name(), " ", name, " ", loc);
  return loc;
}

template <class Adapter, class GL>
template <class U>
void SessionImpl<Adapter, GL>::lookup_uniforms(const gl::Program<GL>& prog, U& locs, const uniform_names<U>& names) {
  for (const auto& [name, member] : names) locs.*member = uniform_location(prog, name);
  fail_on_gl_error("err getloc");
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::fail_on_gl_error(const char* what) {
  if (this->glGetError() != 0) throw std::runtime_error(what);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::deinit_opengl() {
  teardown_gl();
}

// Deletes whatever the set-up made, in the teardown's order; each object
// calls GL only for names it holds, the session's table only once bound.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::teardown_gl() noexcept {
  _gl.ready = false;
  if (_gl.functions) gl::check_error(this->glGetError(), "begin deinit opengl");
  _gl.pick.destroy();
  for (auto* fb : {&_gl.opaque, &_gl.surface, &_gl.volume0, &_gl.scale}) fb->destroy();
  for (auto* p : {&_gl.vert2_pick, &_gl.edge_pick, &_gl.vert2, &_gl.edge, &_gl.line, &_gl.mark, &_gl.volume,
                  &_gl.sort})
    p->destroy();
  if (_gl.functions) {
    this->glBindBuffer(GL_ARRAY_BUFFER, 0);
    this->glBindVertexArray(0);
  }
  const auto del = [this](unsigned b) {
    if (!_gl.functions) return;
    _gl.edge_textures.release(b);
    this->glDeleteBuffers(1, &b);
  };
  _edge_cache.clear(del);
  _node_cache.clear(del);
  _edge_slots.clear();
  _node_marks.clear();
  _node_list.clear();
  _edges_dirty = true;
  if (_gl.functions) _gl.edge_textures.destroy_all();
  _gl.pool.destroy_all();
  _gl.line_buffer = _gl.path_buffer = _gl.mark_buffer = 0;
  if (_gl.functions) {
    this->glActiveTexture(GL_TEXTURE0);
    this->glBindTexture(GL_TEXTURE_2D, 0);
  }
  for (auto& t : _gl.cube_texture) {
    if (_viewer_initialized) _viewer_shared->release_texture(t);
    t = 0;
  }
  if (_viewer_initialized) _viewer_shared->deinitialize();
  _viewer_initialized = false;
  if (_gl.functions) {
    this->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl::check_error(this->glGetError(), "end deinit opengl");
  }
  _gl.functions = false;
}

// The canvas is set up: start the connection of the command line, or ask
// for one.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_ready() {
  if (_args) {
    change_stage(SessionStage::Connecting);
    _state_man.apply_changes();
    boost::asio::post(this->io_context(), [s = self()] { s->start(); });
    return;
  }
  // Only a live window wants the dialog: a canvas closed before the loop
  // gets here must take the session with it, before its context goes.
  std::weak_ptr<SessionImpl> weak = self();
  boost::asio::post(this->ui_executor(), [weak] {
    if (auto s = weak.lock()) s->display_login();
  });
  this->ui_enable_action("file_open", false);
}

}  // namespace tulk::fix
