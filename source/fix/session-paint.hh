// SessionImpl: one frame of the canvas (included by session-impl.hh). The
// reconstruction and the marks go into the opaque layer, the image's
// maximum-intensity projection into the volume layer, and the sort program
// composes them into the widget's framebuffer (the adapter's
// ui_canvas_framebuffer, never 0: a QOpenGLWidget draws into its own).
//
// The reconstruction is drawn from cached index lists (draw_cache) over
// edge polylines uploaded once into the vertex pool; the lists are rebuilt
// only when _edges_dirty is set (model, current position, view mode or
// highlight changed). Picking replays the same lists (session-pick.hh).
//
// GUI thread, with the canvas's context current (the paint handler).
// Errors: GL errors are reported by check_error, never thrown; an id that
// the model no longer holds is skipped.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

#include "corelib/print.hh"
#include "fix/canvas-colors.hh"
#include "fix/gl-color.hh"

namespace tulk::fix {

namespace session_PRIV {
inline unsigned packed(const canvas_color& c, float f = 1) { return gl::vec2color({c[0] * f, c[1] * f, c[2] * f}); }
// The line and mark unit in world units for a viewport of `width` pixels.
inline float umpp_of(double zoom, double width, double ratio, int scale) {
  const double g = scale + 1;
  const double f = ratio > g ? ratio / g : 1;
  return static_cast<float>(zoom * f / (width > 0 ? width : 1));
}
}  // namespace session_PRIV

template <class Adapter, class GL>
std::size_t SessionImpl<Adapter, GL>::view_selector() const noexcept {
  return _view_mode == ViewMode::global ? 0 : 1;
}

template <class Adapter, class GL>
float SessionImpl<Adapter, GL>::view_umpp() const noexcept {
  return session_PRIV::umpp_of(_zoom[view_selector()], _geom.fb.width, _geom.scale_factor, _scale);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_render() {
  if (!_gl.ready) return;
  gl::check_error(this->glGetError(), "begin render");
  this->glEnable(GL_BLEND);
  this->glEnable(GL_DEPTH_TEST);
  // Node marks lie at their edges' depth and are drawn after them.
  this->glDepthFunc(GL_LEQUAL);
  this->glClearDepth(1.0);
  this->glClearColor(colors[0][0], colors[0][1], colors[0][2], 1);
  this->glClear(clear_all);
  _gl_state_man.apply_changes();
  gl::check_error(this->glGetError(), "now render");
  const int w = _geom.fb.width, h = _geom.fb.height;
  if (_stage == SessionStage::Ready) {
    paintEdge();
    paintOpaque();
    this->glBindFramebuffer(GL_FRAMEBUFFER, _gl.surface.name());
    this->glViewport(0, 0, w, h);
    this->glClear(clear_all);
    paintVolume();
    paintFinish();
  } else {
    this->glBindFramebuffer(GL_FRAMEBUFFER, this->ui_canvas_framebuffer());
    this->glViewport(0, 0, (_scale + 1) * w, (_scale + 1) * h);
    this->glClearColor(0, 0.1f, 0, 1);
    this->glClear(clear_all);
  }
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::paintEdge() {
  this->glBindFramebuffer(GL_FRAMEBUFFER, _gl.opaque.name());
  this->glViewport(0, 0, _geom.fb.width, _geom.fb.height);
  this->glClear(clear_all);
  if (_data_only) return;
  const std::size_t sel = view_selector();
  const float umpp = view_umpp();
  this->glDisable(GL_BLEND);
  if (!_path.nodes.empty()) {
    this->glUseProgram(_gl.edge.name());
    set_graph_uniforms(_gl.u_edge, _geom.mat[sel].mView, _geom.mat[sel].mProj);
    this->glUniform2f(_gl.u_edge.thickness, 1.0f, umpp);
    this->glUniform3f(_gl.u_edge.colors, colors[11][0], colors[11][1], colors[11][2]);
    // The path's vertices in order, without a draw list.
    this->glUniform1i(_gl.u_edge_src.listed, 0);
    const auto& path = _gl.pool.info(_gl.path_buffer);
    _gl.edge_textures.bind(GL_TEXTURE0 + edge_vertex_unit, path.vbo, GL_RGBA32I);
    this->glActiveTexture(GL_TEXTURE0);
    this->glBindVertexArray(path.vao);
    with_wide_viewport(_geom.fb.width, _geom.fb.height, _geom.mat[sel].mProj, [&](const mat4<float>& proj) {
      this->glUniformMatrix4fv(_gl.u_edge.mProj, 1, GL_FALSE, proj.data());
      this->glDrawArrays(GL_TRIANGLES, 0, edge_segment_vertices(static_cast<GLsizei>(_path.nodes.size())));
    });
  }
  auto rd = _model.lock_read();
  if (_edges_dirty) rebuild_draw_lists(rd);
  paintEdgeImpl(_geom.fb.width, _geom.fb.height, _geom.mat[sel].mView, _geom.mat[sel].mProj, umpp, _gl.edge,
                _gl.u_edge, _gl.u_edge_src, _gl.vert2, _gl.u_vert2);
  this->glEnable(GL_BLEND);
}

template <class Adapter, class GL>
template <class U>
void SessionImpl<Adapter, GL>::set_graph_uniforms(const U& u, const mat4<float>& mView, const mat4<float>& mProj) {
  this->glUniform3i(u.pos_offset, _cur_pos.x, _cur_pos.y, _cur_pos.z);
  this->glUniformMatrix4fv(u.mView, 1, GL_FALSE, mView.data());
  this->glUniformMatrix4fv(u.mProj, 1, GL_FALSE, mProj.data());
}

// The neuron of the current position: its edge's, else its vertex's.
template <class Adapter, class GL>
node_id SessionImpl<Adapter, GL>::current_neuron(const edge_model::view& v) const {
  if (!_cur_pos.flags) return 0;
  const auto gp = _cur_pos.graph_pos();
  if (gp.edge != 0) {
    const auto e = v._edges.find(gp.edge);
    return e == v._edges.end() ? node_id{} : e->second.root;
  }
  if (gp.vertex != 0) {
    const auto x = v._vertices.find(gp.vertex);
    return x == v._vertices.end() ? node_id{} : x->second.root;
  }
  return 0;
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::rebuild_draw_lists(const edge_model::view& v) {
  const auto del = [this](unsigned b) { delete_index_list(b); };
  const auto upload = [this](const std::vector<std::uint32_t>& idx) { return upload_index_list(idx); };
  // Element buffer bindings belong to the vertex array bound now.
  this->glBindVertexArray(0);
  _edge_cache.clear(del);
  _node_cache.clear(del);
  const node_id neuron = current_neuron(v);
  const bool highlight = !v._filtered_edges.empty() || !v._filtered_vertices.empty() || !v._filtered_props.empty();
  const bool global = _view_mode == ViewMode::global;
  const bool raised = v._raised;
  if (highlight) {
    for (auto id : v._filtered_edges)
      if (const auto e = v._edges.find(id); e != v._edges.end()) cache_edge(id, e->second, neuron);
  } else {
    _edge_slots.reserve(v._edges.size());
    for (const auto& [id, e] : v._edges)
      if (!raised || e.raised || e.nodes.size() >= 128 || (!global && edge_near(e))) cache_edge(id, e, neuron);
  }
  _gl.pool.flush();
  _edge_cache.finish(upload);

  _node_marks.clear();
  _node_list.clear();
  const auto near_point = [this](const node_attr& a) {
    const std::array<std::int32_t, 3> c{_cur_pos.x, _cur_pos.y, _cur_pos.z};
    for (std::size_t k = 0; k < 3; ++k)
      if (std::abs(std::int64_t{a.ipos[k]} - c[k]) > 102400) return false;
    return true;
  };
  if (highlight) {
    for (auto id : v._filtered_vertices)
      if (const auto x = v._vertices.find(id); x != v._vertices.end()) cache_vertex(v, id, x->second);
  } else {
    for (const auto& [id, x] : v._vertices)
      if (!raised || x.raised || x.root == id || (!global && near_point(x.attr))) cache_vertex(v, id, x);
  }
  if (highlight) {
    for (const auto& p : v._filtered_props)
      if (const auto it = v._props.find(p); it != v._props.end()) cache_property(v, p, it->second);
  } else {
    for (const auto& [p, value] : v._props) cache_property(v, p, value);
  }
  _node_cache.finish(upload);
  this->glBindBuffer(GL_ARRAY_BUFFER, _gl.pool.info(_gl.mark_buffer).vbo);
  this->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(_node_marks.size() * sizeof(gl::canvas_vertex)),
                     _node_marks.data(), GL_STATIC_DRAW);
  gl::check_error(this->glGetError(), "buffer data");
  _edges_dirty = false;
}

// A draw list's element buffer, with the vertex array 0 bound.
template <class Adapter, class GL>
unsigned SessionImpl<Adapter, GL>::upload_index_list(const std::vector<std::uint32_t>& idx) {
  GLuint b = 0;
  this->glGenBuffers(1, &b);
  this->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, b);
  this->glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(idx.size() * sizeof(std::uint32_t)),
                     idx.data(), GL_STATIC_DRAW);
  return static_cast<unsigned>(b);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::delete_index_list(unsigned buffer) {
  _gl.edge_textures.release(buffer);
  this->glDeleteBuffers(1, &buffer);
}

// Close-up views with raised neurons keep the edges around the current
// position: both ends within 356 units, or one within 100.
template <class Adapter, class GL>
bool SessionImpl<Adapter, GL>::edge_near(const edge_model::edge& e) const {
  constexpr double rad = 100.0;
  const auto c = _cur_pos.point();
  const auto cls = [&](const node_attr& p) {
    const double dx = p.x() - c.x(), dy = p.y() - c.y(), dz = p.z() - c.z();
    const double d2 = dx * dx + dy * dy + dz * dz;
    return d2 > (rad + 256) * (rad + 256) ? 2 : d2 > rad * rad ? 1 : 0;
  };
  return cls(e.points.front()) + cls(e.points.back()) < 3;
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::cache_edge(std::uint32_t id, const edge_model::edge& e, node_id neuron) {
  unsigned colour;
  int width;
  if (e.in_loop) {
    colour = session_PRIV::packed(colors[11]);
    width = e.root ? 2 : 1;
  } else if (!e.root) {
    colour = session_PRIV::packed(colors[11], 0.5f);
    width = 1;
  } else {
    colour = session_PRIV::packed(e.root == neuron ? colors[10] : colors[12]);
    width = 2;
  }
  auto [slot, fresh] = _edge_slots.try_emplace(id, 0u);
  if (fresh) {
    // Staged here, sent by the rebuild in one call per run of slots.
    slot->second = _gl.pool.alloc_polyline(e.points.size(), id);
    const auto out = _gl.pool.stage(slot->second, e.points.size());
    std::transform(e.points.begin(), e.points.end(), out.begin(),
                   [](const node_attr& p) { return gl::canvas_vertex{p.ipos, p.misc}; });
  }
  const auto& info = _gl.pool.info(slot->second);
  _edge_cache.cache({width, colour, info.vao}, info.first, static_cast<int>(e.points.size()));
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::cache_vertex(const edge_model::view& v, node_id id, const edge_model::vertex& x) {
  const std::size_t degree = x.edges.size();
  canvas_color colour = colors[12];
  unsigned size = 4;
  if (x.root == id && v._props.contains(prop_id{id, "root"})) {
    colour = colors[14];
    size = 9;
  } else if (degree <= 1) {
    // Only an end's mark shows its state: a rebuild walks every vertex, and
    // each lookup is a miss in the whole model's prop table.
    const auto state = v._props.find(prop_id{id, "state"});
    size = 5;
    if (state == v._props.end()) {
      colour = colors[11];
    } else if (state->second == "end") {
      colour = colors[12];
      size = degree == 1 ? 4 : 5;
    } else {
      colour = colors[9];
    }
  }
  push_mark(id, x.attr, size, session_PRIV::packed(colour));
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::cache_property(const edge_model::view& v, const prop_id& p, const std::string& value) {
  if (p.key != "error") return;
  const bool open = value.empty() || value == "deferred";
  const auto at = node_point(v, p.node);
  if (!at) return;
  push_mark(p.node, *at, 5, session_PRIV::packed(colors[9], open ? 1.0f : 0.6f));
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::push_mark(node_id id, const node_attr& a, unsigned size, unsigned colour) {
  const auto index = static_cast<int>(_node_marks.size());
  _node_list.push_back(id);
  _node_marks.push_back({a.ipos, size});
  _node_cache.cache({colour, _gl.pool.info(_gl.mark_buffer).vao}, index, 1);
}

// A node's point: its vertex's, or its edge's at its index; nothing for a
// node the model does not hold.
template <class Adapter, class GL>
std::optional<node_attr> SessionImpl<Adapter, GL>::node_point(const edge_model::view& v, node_id n) const {
  if (const auto x = v._vertices.find(n); x != v._vertices.end()) return x->second.attr;
  const auto it = v._nodes.find(n);
  if (it == v._nodes.end() || it->second.edge == 0) return std::nullopt;
  const auto e = v._edges.find(it->second.edge);
  if (e == v._edges.end() || it->second.index() >= e->second.points.size()) return std::nullopt;
  return e->second.points[it->second.index()];
}

template <class Adapter, class GL>
template <class U>
void SessionImpl<Adapter, GL>::paintEdgeImpl(int vp_w, int vp_h, const mat4<float>& mView, const mat4<float>& mProj,
                                             float umpp, const gl::Program<GL>& edge_prog, const U& eu,
                                             const edge_source_uniforms& src, const gl::Program<GL>& node_prog,
                                             const U& nu) {
  this->glDisable(GL_BLEND);
  this->glEnable(GL_PRIMITIVE_RESTART);
  this->glPrimitiveRestartIndex(restart_index);
  // The pick programs take the vertex array's name where the others take
  // the colour.
  constexpr bool pick = std::is_same_v<U, pick_uniforms>;
  const auto set_colour = [this](const U& u, unsigned c, unsigned vao) {
    if constexpr (pick) {
      (void)c;
      this->glUniform1ui(u.edge_id, vao);
    } else {
      (void)vao;
      const auto f = gl::color2vec(c);
      this->glUniform3f(u.colors, f.x, f.y, f.z);
    }
  };
  // Each list's segments, a triangle each: its indices and the vertex
  // array's buffer are read as buffer textures.
  const auto draw = [this](const auto& e) {
    _gl.edge_textures.bind(GL_TEXTURE0 + edge_index_unit, e.buffer, GL_R32UI);
    this->glActiveTexture(GL_TEXTURE0);
    this->glDrawArrays(GL_TRIANGLES, 0, edge_segment_vertices(e.count));
  };
  const auto set_key = [&](const auto& key, const auto* prev) {
    const auto [width, colour, vao] = key;
    if (!prev || std::get<0>(*prev) != width) this->glUniform2f(eu.thickness, static_cast<float>(width), umpp);
    if (!prev || std::get<2>(*prev) != vao) {
      this->glBindVertexArray(vao);
      _gl.edge_textures.bind(GL_TEXTURE0 + edge_vertex_unit, _gl.pool.buffer_of(vao), GL_RGBA32I);
    }
    if (!prev || std::get<1>(*prev) != colour || std::get<2>(*prev) != vao) set_colour(eu, colour, vao);
  };
  this->glUseProgram(edge_prog.name());
  set_graph_uniforms(eu, mView, mProj);
  this->glUniform1i(src.listed, 1);
  with_wide_viewport(vp_w, vp_h, mProj, [&](const mat4<float>& proj) {
    this->glUniformMatrix4fv(eu.mProj, 1, GL_FALSE, proj.data());
    _edge_cache.replay(set_key, draw);
  });
  this->glUseProgram(node_prog.name());
  set_graph_uniforms(nu, mView, mProj);
  this->glUniform1f(nu.thickness, umpp);
  _node_cache.replay(
      [&](const auto& key, const auto* prev) {
        const auto [colour, vao] = key;
        if (!prev || std::get<1>(*prev) != vao) this->glBindVertexArray(vao);
        if (!prev || *prev != key) set_colour(nu, colour, vao);
      },
      [this](const auto& e) {
        this->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, e.buffer);
        this->glDrawElements(GL_POINTS, e.count, GL_UNSIGNED_INT, nullptr);
      });
  this->glBindVertexArray(0);
  this->glDisable(GL_PRIMITIVE_RESTART);
  this->glEnable(GL_BLEND);
}

// Runs draw(proj) with the viewport widened to three times the width x
// height one about the same centre (where GL_MAX_VIEWPORT_DIMS allows) and
// proj shrunk by three, so every pixel keeps its place. Edges reaching out
// of the view then stay inside the clip volume: software renderers clip
// every triangle that crosses it on a slow path.
template <class Adapter, class GL>
template <class Draw>
void SessionImpl<Adapter, GL>::with_wide_viewport(int width, int height, const mat4<float>& proj, Draw&& draw) {
  constexpr int g = 3;  // odd: the centre stays on the same pixel boundary
  const int w = std::max(width, 1), h = std::max(height, 1);
  if (g * w > _gl.max_viewport[0] || g * h > _gl.max_viewport[1]) {
    draw(proj);
    return;
  }
  auto shrink = mat4<float>::identity();
  shrink(0, 0) = shrink(1, 1) = 1.0f / g;
  this->glViewport(-w, -h, g * w, g * h);
  draw(shrink * proj);
  this->glViewport(0, 0, width, height);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::draw_mark(const canvas_color& c, const std::array<std::int32_t, 3>& at, int size,
                                         GLenum mode, int first, int count) {
  this->glUniform3f(_gl.u_mark.color, c[0], c[1], c[2]);
  this->glUniform4i(_gl.u_mark.center, at[0], at[1], at[2], size);
  this->glDrawArrays(mode, first, count);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::paintOpaque() {
  this->glBindFramebuffer(GL_FRAMEBUFFER, _gl.opaque.name());
  const int w = _geom.fb.width, h = _geom.fb.height;
  const auto line_vao = _gl.pool.info(_gl.line_buffer).vao;
  const auto mark_vao = _viewer_shared->geometry_vao();
  const auto use_line = [&](const view_matrices& m, float umpp, const std::array<std::int32_t, 3>& p0) {
    this->glUseProgram(_gl.line.name());
    this->glUniformMatrix4fv(_gl.u_line.mView, 1, GL_FALSE, m.mView.data());
    this->glUniformMatrix4fv(_gl.u_line.mProj, 1, GL_FALSE, m.mProj.data());
    this->glUniform1f(_gl.u_line.umpp, umpp);
    this->glUniform3i(_gl.u_line.p0int, p0[0], p0[1], p0[2]);
    this->glBindVertexArray(line_vao);
  };
  const auto line_colour = [&](const canvas_color& c) { this->glUniform3f(_gl.u_line.color, c[0], c[1], c[2]); };
  const auto use_mark = [&](const view_matrices& m, float umpp, const std::array<std::int32_t, 3>& p0) {
    this->glUseProgram(_gl.mark.name());
    this->glUniformMatrix4fv(_gl.u_mark.mView, 1, GL_FALSE, m.mView.data());
    this->glUniformMatrix4fv(_gl.u_mark.mProj, 1, GL_FALSE, m.mProj.data());
    this->glUniform1f(_gl.u_mark.umpp, umpp);
    this->glUniform3i(_gl.u_mark.p0int, p0[0], p0[1], p0[2]);
    this->glBindVertexArray(mark_vao);
  };
  const std::array<std::int32_t, 3> cur{_cur_pos.x, _cur_pos.y, _cur_pos.z};
  if (_view_mode == ViewMode::mixed) {
    const int side = _geom.fb.inset;
    this->glViewport(0, 0, side, side);
    const float umpp = session_PRIV::umpp_of(_geom.inset_zoom, side, _geom.scale_factor, _scale);
    const auto& c = _geom.inset_center;
    const node_attr p0a(c[0], c[1], c[2]);
    const auto& m = _geom.mat[2];
    use_line(m, umpp, p0a.ipos);
    const bool closeup = _closeup_ch > 0 && _closeup_ch <= _cube_infos.size();
    if (closeup) {
      line_colour(colors[9]);
      this->glDrawArrays(GL_LINES, 2, 2);
      line_colour(colors[10]);
      this->glDrawArrays(GL_LINES, 4, 2);
      line_colour(colors[12]);
      this->glDrawArrays(GL_LINES, 6, 2);
      line_colour(colors[8]);
      this->glDrawArrays(GL_LINES, 8, 18);
    }
    use_mark(m, umpp, p0a.ipos);
    if (closeup) {
      const cube_info& info = _cube_infos[_closeup_ch - 1];
      struct letter {
        int first, count;
        const canvas_color& colour;
      };
      const letter letters[] = {{18, 4, colors[9]}, {22, 4, colors[10]}, {26, 6, colors[12]}};
      for (int a = 0; a < 3; ++a) {
        std::array<double, 3> v{0, 0, 0};
        v[static_cast<std::size_t>(a)] = info.sizes[static_cast<std::size_t>(a)];
        const auto wpt = info.xform.to_world(v);
        const node_attr at(wpt[0], wpt[1], wpt[2]);
        draw_mark(letters[a].colour, at.ipos, 6, GL_LINES, letters[a].first, letters[a].count);
      }
    }
    if (_cur_pos.flags) draw_mark(colors[11], cur, 7, GL_LINE_LOOP, 100, 32);
  }
  this->glViewport(0, 0, w, h);
  const std::size_t sel = view_selector();
  const float umpp = view_umpp();
  const auto& m = _geom.mat[sel];
  use_line(m, umpp, cur);
  line_colour(colors[11]);
  const auto& a = _pick_ray[0];
  const auto& b = _pick_ray[1];
  const float d2 = (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
  if (d2 > 1e-5f) this->glDrawArrays(GL_LINES, 0, 2);
  if (_drag == drag_rect) this->glDrawArrays(GL_LINE_LOOP, 300, 4);
  use_mark(m, umpp, cur);
  if (_tgt_pos.flags) {
    const bool on_edge = _tgt_pos.graph_pos().edge != 0;
    draw_mark(colors[11], {_tgt_pos.x, _tgt_pos.y, _tgt_pos.z}, 15, GL_LINES, on_edge ? 10 : 6, on_edge ? 8 : 4);
  }
  if (_cur_pos.flags) draw_mark(colors[11], cur, 11, GL_LINE_LOOP, 100, 32);
  for (const auto& [id, at] : _sel_nodes) draw_mark(colors[9], at.ipos, 4, GL_LINE_LOOP, 100, 32);
  this->glBindVertexArray(0);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::paintVolume() {
  this->glBindFramebuffer(GL_FRAMEBUFFER, _gl.volume0.name());
  this->glViewport(0, 0, _geom.fb.width, _geom.fb.height);
  // Alpha 0: where the image is dark the layer stays transparent, and the
  // marks behind the brightest voxel's depth still show.
  this->glClearColor(colors[0][0], colors[0][1], colors[0][2], 0);
  this->glClear(clear_all);
  this->glClearColor(colors[0][0], colors[0][1], colors[0][2], 1);
  this->glUseProgram(_gl.volume.name());
  this->glUniform3f(_gl.u_volume.color_volume, colors[15][0], colors[15][1], colors[15][2]);
  this->glBindVertexArray(_viewer_shared->geometry_vao());
  this->glActiveTexture(GL_TEXTURE1);
  const auto& lim = _geom.limits;
  switch (_view_mode) {
    case ViewMode::global:
      paintVolumeImpl(_geom.mat[0], _gl.cube_texture[0], _xfunc[0], lim[0].min, _zoom[0]);
      break;
    case ViewMode::closeup:
      paintVolumeImpl(_geom.mat[1], _gl.cube_texture[1], _xfunc[1], lim[1].min, _zoom[1]);
      break;
    case ViewMode::mixed:
      // The inset's whole square is marked in the stencil first, not only
      // the pixels its image covers, so no close-up voxel lands inside it.
      this->glEnable(GL_STENCIL_TEST);
      this->glEnable(GL_SCISSOR_TEST);
      this->glScissor(0, 0, _geom.fb.inset, _geom.fb.inset);
      this->glClearStencil(1);
      this->glClear(GL_STENCIL_BUFFER_BIT);
      this->glClearStencil(0);
      this->glDisable(GL_SCISSOR_TEST);
      this->glStencilFunc(GL_ALWAYS, 1, 0xFF);
      this->glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
      this->glViewport(0, 0, _geom.fb.inset, _geom.fb.inset);
      paintVolumeInset();
      this->glStencilFunc(GL_NOTEQUAL, 1, 0xFF);
      this->glViewport(0, 0, _geom.fb.width, _geom.fb.height);
      paintVolumeImpl(_geom.mat[1], _gl.cube_texture[1], _xfunc[1], lim[1].min, _zoom[1]);
      this->glDisable(GL_STENCIL_TEST);
      break;
  }
  this->glActiveTexture(GL_TEXTURE0);
  this->glBindVertexArray(0);
}

// The slice depths: N total slices of which k are shown; both count at
// least one, so an unset parameter never divides by zero.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::paintVolumeImpl(const view_matrices& m, int texture, const std::array<double, 2>& xfunc,
                                               double zoom_min, double zoom) {
  this->glUniformMatrix4fv(_gl.u_volume.mrView, 1, GL_FALSE, m.mrView.data());
  this->glUniformMatrix4fv(_gl.u_volume.mrProj, 1, GL_FALSE, m.mrProj.data());
  if (!bind_cube_texture(texture, xfunc)) return;
  this->glUniformMatrix4fv(_gl.u_volume.mrTex, 1, GL_FALSE, m.mrTex.data());
  const double n = std::max<std::uint32_t>(_total_slices, 1), k = std::max<std::uint32_t>(_shown_slices, 1);
  const double step = std::max(9 * zoom_min / (8 * (zoom > 0 ? zoom : 1)), 1 / n);
  if (_slice_mode) {
    const double o = -_slice_delta / n;
    this->glUniform3f(_gl.u_volume.zparsCube, float(o), float(o), float(step));
  } else {
    this->glUniform3f(_gl.u_volume.zparsCube, float(-k / n), float(k / n), float(step));
  }
  this->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::paintVolumeInset() {
  const auto& m = _geom.mat[2];
  this->glUniformMatrix4fv(_gl.u_volume.mrView, 1, GL_FALSE, m.mrView.data());
  this->glUniformMatrix4fv(_gl.u_volume.mrProj, 1, GL_FALSE, m.mrProj.data());
  if (!bind_cube_texture(_gl.cube_texture[0], _xfunc[0])) return;
  this->glUniformMatrix4fv(_gl.u_volume.mrTex, 1, GL_FALSE, m.mrTex.data());
  const double n = std::max<std::uint32_t>(_total_slices, 1);
  const double z = _geom.inset_zoom > 0 ? _geom.inset_zoom : 1;
  const double step = std::max(9 * _geom.limits[0].min / (8 * z), 1 / n);
  this->glUniform3f(_gl.u_volume.zparsCube, -1, 1, float(step));
  this->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Binds a view's cube texture and its transfer range; false when the view
// has no texture.
template <class Adapter, class GL>
bool SessionImpl<Adapter, GL>::bind_cube_texture(int texture, const std::array<double, 2>& xfunc) {
  const auto& recs = _viewer_shared->textures();
  if (texture <= 0 || static_cast<std::size_t>(texture) >= recs.size() || !recs[std::size_t(texture)].tex)
    return false;
  const auto& rec = recs[static_cast<std::size_t>(texture)];
  this->glBindTexture(GL_TEXTURE_3D, rec.tex);
  // Catalog ranges are fractions of the full scale (tulk-convert writes
  // the largest sample over full scale), which is what u8 and u16 textures
  // sample: the range goes to the shader as it is.
  this->glUniform2f(_gl.u_volume.xfunc_cube, static_cast<float>(xfunc[0]), static_cast<float>(xfunc[1]));
  return true;
}

// The sort pass's six layers on units 3..8; they stay bound until the
// next frame's composition.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::bind_layer_textures() {
  const std::pair<GLenum, GLuint> units[] = {
      {GL_TEXTURE3, _gl.opaque.depth_texture()},  {GL_TEXTURE4, _gl.opaque.color_texture()},
      {GL_TEXTURE5, _gl.surface.depth_texture()}, {GL_TEXTURE6, _gl.surface.color_texture()},
      {GL_TEXTURE7, _gl.volume0.depth_texture()}, {GL_TEXTURE8, _gl.volume0.color_texture()}};
  for (const auto& [unit, tex] : units) {
    this->glActiveTexture(unit);
    this->glBindTexture(GL_TEXTURE_2D, tex);
  }
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::paintFinish() {
  const int w = _geom.fb.width, h = _geom.fb.height;
  const GLuint widget = this->ui_canvas_framebuffer();
  if (_scale != 0) {
    this->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _gl.scale.name());
    this->glViewport(0, 0, w, h);
    this->glClear(clear_all);
  } else {
    this->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, widget);
    this->glViewport(0, 0, w, h);
  }
  this->glBindVertexArray(_viewer_shared->geometry_vao());
  this->glUseProgram(_gl.sort.name());
  bind_layer_textures();
  this->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  this->glActiveTexture(GL_TEXTURE0);
  this->glBindVertexArray(0);
  if (_scale != 0) {
    const int g = _scale + 1;
    this->glBindFramebuffer(GL_READ_FRAMEBUFFER, _gl.scale.name());
    this->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, widget);
    this->glViewport(0, 0, g * w, g * h);
    this->glBlitFramebuffer(0, 0, w, h, 0, 0, g * w, g * h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  this->glBindFramebuffer(GL_FRAMEBUFFER, widget);
  if (!_show_fps) return;
  const auto now = std::chrono::steady_clock::now();
  // The first frame starts the clock: the set-up and the login before it
  // are no frame time, and would make the first rate 0.
  if (_fps_time == std::chrono::steady_clock::time_point{}) _fps_time = now;
  ++_fps_frames;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - _fps_time).count();
  if (ms > 1000) {
    print("FPS ", _fps_frames * 1000 / ms);
    _fps_frames = 0;
    _fps_time = now;
  }
  this->ui_update_canvas();
}

}  // namespace tulk::fix
