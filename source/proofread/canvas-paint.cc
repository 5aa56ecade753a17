// Painting: the edge layer (reconstruction with pick ids), the opaque
// layer (marks, ray, rubber band), the image volume, and their composite.
#include <QApplication>
#include <QCursor>

#include <algorithm>
#include <cstring>
#include <string>

#include "corelib/print.hh"
#include "fix/viewer-shared.hh"
#include "proofread/canvas-priv.hh"

namespace tulk::proofread {

namespace {

// Uniform setters by name on the bound program; Qt would set uint
// uniforms through glUniform1i, which GL refuses.
class uniforms {
 public:
  uniforms(QOpenGLShaderProgram& prog, fix::OpenGLFunctions& f) : _prog(prog), _f(f) {}
  // Gives -1 for a name the program does not use, and GL silently ignores a set to that location.
  GLint at(const char* name) const { return _prog.uniformLocation(name); }
  void set_uint(GLint loc, GLuint v) const { _f.glUniform1ui(loc, v); }
  void set_ivec3(GLint loc, const std::array<std::int32_t, 3>& v) const { _f.glUniform3i(loc, v[0], v[1], v[2]); }
  void set_center(GLint loc, const std::array<std::int32_t, 3>& p, int r) const {
    _f.glUniform4i(loc, p[0], p[1], p[2], r);
  }
  void set_rgba(GLint loc, const QColor& c) const {
    _f.glUniform4f(loc, static_cast<float>(c.redF()), static_cast<float>(c.greenF()), static_cast<float>(c.blueF()),
                   static_cast<float>(c.alphaF()));
  }
  void set_rgb(GLint loc, const QColor& c) const {
    _f.glUniform3f(loc, static_cast<float>(c.redF()), static_cast<float>(c.greenF()), static_cast<float>(c.blueF()));
  }

 private:
  QOpenGLShaderProgram& _prog;
  fix::OpenGLFunctions& _f;
};

std::array<std::int32_t, 3> point_of(const fix::Position& p) noexcept { return {p.x, p.y, p.z}; }

}  // namespace

double Canvas::PRIV::umpp() const noexcept {
  return units_per_pixel(_canvas._closeup_zoom, _dpr, _canvas._scale_factor, _fb_width);
}

// Does the GL work that apply_changes left in _changes1 and then draws the layers in order, ending
// with their composite into fbo. The pending work comes before the test for a model, so a blank
// frame does not lose it.
void Canvas::PRIV::paintFrame(GLuint fbo) {
  _funcs.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  _check();
  const std::uint32_t bits = std::exchange(_changes1, 0);
  if (bits & CHG_CLOSEUP_INFO) updateInsetAxis();
  if (bits & CHG_CLOSEUP_CUBE) {
    // Qt stacks override cursors, so each one set needs its own restore, on the failing path too.
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    try {
      updateCubeTexture();
    } catch (...) {
      QApplication::restoreOverrideCursor();
      throw;
    }
    QApplication::restoreOverrideCursor();
  }
  if (bits & (CHG_SCALE | CHG_PIXEL_RATIO)) {
    resizeFrameBuffers();
    // The aspect follows the new target size.
    updateMVPMatrices();
  }
  // paintEdge draws as many points as _path_data holds, so a change of the path must set this bit
  // or the buffer and the count disagree.
  if (bits & CHG_PATH) {
    const std::vector<node_attr> path = _canvas._path_data;
    _funcs.glBindBuffer(GL_ARRAY_BUFFER, _pbis[static_cast<std::size_t>(_pbi_path)].vbo);
    _check();
    _funcs.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(path.size() * sizeof(node_attr)), path.data(),
                        GL_STATIC_DRAW);
    _check();
  }
  if (!_canvas._model) {
    paintBlank();
    return;
  }
  paintEdge();
  paintOpaque();
  paintVolume();
  paintFinish(fbo);
}

// Draws the reconstruction together with its pick ids. The idx value tells what was hit: 0 for
// nothing, 1 for a vertex or error mark, whose node is in nid, and the edge id plus 1 for an edge.
// Edge id 0 stands for no edge, so edges start at 2.
void Canvas::PRIV::paintEdge() {
  _funcs.glBindFramebuffer(GL_FRAMEBUFFER, fbo_edges.name());
  _check();
  _funcs.glViewport(0, 0, _fb_width, _fb_height);
  _check();
  // Integer attachments are cleared one by one: glClear leaves them undefined.
  const GLuint zero[4] = {0, 0, 0, 0};
  const GLfloat clear[4] = {0, 0, 0, 0};
  _funcs.glClearBufferuiv(GL_COLOR, 0, zero);
  _funcs.glClearBufferuiv(GL_COLOR, 1, zero);
  _funcs.glClearBufferfv(GL_COLOR, 2, clear);
  _funcs.glClear(GL_DEPTH_BUFFER_BIT);
  _check();
  if (_canvas._data_only) return;

  // The pick ids must reach the attachments unblended.
  _funcs.glDisable(GL_BLEND);
  _check();
  // Turns blending back on at every exit, also when a check throws, since the later layers do not
  // set it themselves.
  struct blend_again {
    fix::OpenGLFunctions& f;
    ~blend_again() { f.glEnable(GL_BLEND); }
  } restore{_funcs};

  // Positions stay integers and the shaders subtract this point, as toLocal does on the CPU.
  const std::array<std::int32_t, 3> p0 = point_of(_canvas._cur_pos);
  const double u = umpp();
  QOpenGLShaderProgram& edge = *_shared->programs[PROG_EDGE];
  edge.bind();
  const uniforms eu(edge, _funcs);
  const GLint e_umpp = eu.at("umpp"), e_idx = eu.at("idx"), e_color = eu.at("color_edge[0]");
  eu.set_ivec3(eu.at("p0int"), p0);
  edge.setUniformValue("mView", _matrices.view);
  edge.setUniformValue("mProj", _matrices.proj);
  _check();

  if (!_canvas._path_data.empty()) {
    edge.setUniformValue(e_umpp, static_cast<float>(u));
    eu.set_rgba(e_color, _colors[COLOR_ATTENTION]);
    // Zero is also the cleared value, so the candidate path cannot be picked.
    eu.set_uint(e_idx, 0);
    _funcs.glBindVertexArray(_pbis[static_cast<std::size_t>(_pbi_path)].vao);
    _funcs.glDrawArrays(GL_LINE_STRIP, 0, static_cast<GLsizei>(_canvas._path_data.size()));
    _check();
  }

  // Kept until the method ends, because the loops below hold references into the model's
  // containers.
  auto rd = _canvas._model->lock_read();
  edge.setUniformValue(e_umpp, static_cast<float>(2 * u));
  eu.set_rgba(e_color, _colors[COLOR_COLOR0]);
  for (const std::uint32_t id : rd._filtered_edges) {
    const edge_model::edge& e = rd._edges.at(id);
    // The lookup adds a 0 for an edge not seen before, and 0 means no buffer yet. The number is
    // stored only after the upload has passed its check, so a failed upload is tried again in the
    // next frame.
    int& pbi = _edge_pbis[id];
    if (pbi == 0) {
      // Filled once; the points of an edge id never change while it lives.
      const int made = createPbi();
      _funcs.glBindBuffer(GL_ARRAY_BUFFER, _pbis[static_cast<std::size_t>(made)].vbo);
      _funcs.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(e.points.size() * sizeof(node_attr)),
                          e.points.data(), GL_STATIC_DRAW);
      _check();
      pbi = made;
    }
    eu.set_uint(e_idx, id + 1);
    _funcs.glBindVertexArray(_pbis[static_cast<std::size_t>(pbi)].vao);
    _funcs.glDrawArrays(GL_LINE_STRIP, 0, static_cast<GLsizei>(e.points.size()));
  }
  _check();

  QOpenGLShaderProgram& vert = *_shared->programs[PROG_VERT];
  vert.bind();
  const uniforms vu(vert, _funcs);
  vert.setUniformValue("mView", _matrices.view);
  vert.setUniformValue("mProj", _matrices.proj);
  vert.setUniformValue("umpp", static_cast<float>(u));
  vu.set_ivec3(vu.at("p0int"), p0);
  vu.set_uint(vu.at("idx"), 1);
  const GLint v_nid = vu.at("nid"), v_center = vu.at("center"), v_color = vu.at("color");
  _funcs.glBindVertexArray(_shared->vao);
  _check();

  const QColor warning = _colors[COLOR_WARNING];
  const QColor warning_dark = warning.darker(160);
  for (const prop_id& pid : rd._filtered_props) {
    if (pid.key != "error") continue;
    const auto at = rd._nodes.find(pid.node);
    // An error whose node has no position is left out.
    if (at == rd._nodes.end()) continue;
    const edge_model::position pos = at->second;
    // A nonzero edge means the node is a point along that edge; otherwise it is a vertex.
    const node_attr& a =
        pos.edge ? rd._edges.at(pos.edge).points.at(pos.index()) : rd._vertices.at(pos.vertex).attr;
    const auto value = rd._props.find(pid);
    // An error that carries text is drawn darker than one without.
    const bool has_value = value != rd._props.end() && !value->second.empty();
    vu.set_rgba(v_color, has_value ? warning_dark : warning);
    vu.set_uint(v_nid, pid.node);
    vu.set_center(v_center, a.ipos, 6);
    _funcs.glDrawArrays(GL_TRIANGLE_FAN, circle_first, circle_count);
  }
  _check();

  for (const node_id id : rd._filtered_vertices) {
    const edge_model::vertex& v = rd._vertices.at(id);
    QColor color = _colors[COLOR_COLOR0];
    // A vertex with at most one edge is a loose end. Without a "state" it gets the attention
    // colour, with the state "end" it looks like any other vertex, and with any other state it
    // gets the warning colour.
    if (v.edges.size() <= 1) {
      const auto state = rd._props.find(prop_id{id, "state"});
      if (state == rd._props.end())
        color = _colors[COLOR_ATTENTION];
      else if (state->second != "end")
        color = warning;
    }
    const int radius = rd._props.contains(prop_id{id, "root"}) ? 12 : 8;
    vu.set_rgba(v_color, color);
    vu.set_uint(v_nid, id);
    vu.set_center(v_center, v.attr.ipos, radius);
    _funcs.glDrawArrays(GL_TRIANGLE_FAN, circle_first, circle_count);
  }
  _check();
}

// Draws the lines and marks that are not pickable into a layer of their own. The line program
// takes positions already in local coordinates, while the mark program takes a centre in integer
// coordinates and a radius.
void Canvas::PRIV::paintOpaque() {
  _funcs.glBindFramebuffer(GL_FRAMEBUFFER, fbo_opaque.name());
  _check();
  _funcs.glViewport(0, 0, _fb_width, _fb_height);
  _funcs.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  _check();
  const double z = _canvas._closeup_zoom;
  const double u = umpp();
  _funcs.glBindVertexArray(_shared->vao);

  QOpenGLShaderProgram& line = *_shared->programs[PROG_LINE2];
  line.bind();
  const uniforms lu(line, _funcs);
  line.setUniformValue("mView", _matrices.view);
  line.setUniformValue("mProj", _matrices.proj);
  // Avoids a division by zero while the target has no height.
  const double h = _fb_height > 0 ? _fb_height : 1;
  // The vertical size is the horizontal one times the aspect: in a 1600 by 800 target it is twice
  // as large.
  line.setUniformValue("pixel_size", static_cast<float>(u / z), static_cast<float>(u / z * _fb_width / h));
  const GLint l_color = lu.at("color");
  if (_ray[0] != _ray[1]) {
    lu.set_rgb(l_color, _colors[COLOR_ATTENTION]);
    _funcs.glDrawArrays(GL_LINES, pick_ray_first, 2);
  }
  // The band shows only while the mode lasts; updateRectSel must have written its four vertices.
  if (_mouse_mode == 1) {
    lu.set_rgb(l_color, _colors[COLOR_ATTENTION]);
    _funcs.glDrawArrays(GL_LINE_LOOP, rubber_band_first, 4);
  }
  _check();

  QOpenGLShaderProgram& mark = *_shared->programs[PROG_MARK];
  mark.bind();
  const uniforms mu(mark, _funcs);
  mark.setUniformValue("mView", _matrices.view);
  mark.setUniformValue("mProj", _matrices.proj);
  mark.setUniformValue("umpp", static_cast<float>(u));
  mu.set_ivec3(mu.at("p0int"), point_of(_canvas._cur_pos));
  const GLint m_color = mu.at("color"), m_center = mu.at("center");
  const fix::Position& tgt = _canvas._tgt_pos;
  if (tgt.flags) {
    mu.set_rgb(m_color, _colors[COLOR_ATTENTION]);
    mu.set_center(m_center, point_of(tgt), 20);
    // A target on an edge gets the open cross, any other the full one; the numbers are the vertex
    // ranges of make_static_vertices.
    if (tgt.graph_pos().edge != 0)
      _funcs.glDrawArrays(GL_LINES, 10, 8);
    else
      _funcs.glDrawArrays(GL_LINES, 6, 4);
  }
  const fix::Position& cur = _canvas._cur_pos;
  if (cur.flags) {
    mu.set_rgb(m_color, _colors[COLOR_ATTENTION]);
    mu.set_center(m_center, point_of(cur), 16);
    _funcs.glDrawArrays(GL_LINE_LOOP, circle_first, circle_count);
  }
  if (!_canvas._nodes_sel.empty()) {
    mu.set_rgb(m_color, _colors[COLOR_AXIS]);
    for (const auto& [id, a] : _canvas._nodes_sel) {
      mu.set_center(m_center, a.ipos, 4);
      // GL_LINES joins the circle's vertices in pairs, 100 to 101, then 102 to 103, so selected
      // nodes get a dashed ring of 16 strokes.
      _funcs.glDrawArrays(GL_LINES, circle_first, circle_count);
    }
  }
  _check();
}

// The layer is cleared even when there is no block to draw, so that the composite does not show an
// old image. It also binds the program and selects texture unit 1, both of which paintVolumeImpl
// relies on.
void Canvas::PRIV::paintVolume() {
  _funcs.glBindFramebuffer(GL_FRAMEBUFFER, fbo_cubes.name());
  _check();
  _funcs.glViewport(0, 0, _fb_width, _fb_height);
  _funcs.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  _check();
  QOpenGLShaderProgram& volume = *_shared->programs[PROG_VOLUME];
  volume.bind();
  uniforms(volume, _funcs).set_rgb(volume.uniformLocation("color_volume"), _colors[COLOR_CHANNEL1]);
  _funcs.glBindVertexArray(_shared->vao);
  _funcs.glActiveTexture(GL_TEXTURE1);
  _check();
  paintVolumeImpl(_matrices, _cube_tex, _canvas._closeup_xfunc, _min_voxel, _canvas._closeup_zoom);
}

void Canvas::PRIV::paintVolumeImpl(Matrices& m, int tex, std::array<double, 2>& xfunc, double min_resolution,
                                   double zoom) {
  QOpenGLShaderProgram& volume = *_shared->programs[PROG_VOLUME];
  volume.setUniformValue("mrView", m.view_inv);
  volume.setUniformValue("mrProj", m.proj_inv);
  if (tex == 0) return;
  const CubeTexture& t = _shared->cube_textures.at(static_cast<std::size_t>(tex));
  // The block has a slot but its plan was refused, so there is no texture to sample.
  if (t.tex == 0) return;
  _funcs.glBindTexture(GL_TEXTURE_3D, t.tex);
  _check();
  // Catalog ranges are fractions of full scale, as the normalised samples
  // of integer textures are.
  volume.setUniformValue("xfunc_cube", static_cast<float>(xfunc[0]), static_cast<float>(xfunc[1]));
  volume.setUniformValue("mrTex", m.cube);
  const double total = _canvas._slice_pars[1] > 0 ? _canvas._slice_pars[1] : 1;
  // The step is 9/8 of the smallest voxel over the zoom, but never less than one slice. With a
  // voxel of 1 and 200 slices, zoom 100 gives 0.01125, while zoom 1000 would give 0.001125 and is
  // held at 0.005.
  const double step = std::max(9.0 / 8.0 * min_resolution / zoom, 1 / total);
  double z0, z1;
  if (_canvas._slice_mode) {
    // Equal ends make a single plane: position 50 of 200 lies at -0.25.
    z0 = z1 = -_slice_pos / total;
  } else {
    // The slab is symmetric about the current point: 50 of 200 runs from -0.25 to 0.25.
    z0 = -(_canvas._slice_pars[0] / total);
    z1 = _canvas._slice_pars[0] / total;
  }
  volume.setUniformValue("zparsCube", static_cast<float>(z0), static_cast<float>(z1), static_cast<float>(step));
  _funcs.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  _check();
}

// Merges the layers with one full-view quad. With a scale factor the result goes to an
// intermediate buffer first and is then enlarged by the factor plus one: factor 1 turns 800 by 600
// into 1600 by 1200.
void Canvas::PRIV::paintFinish(GLuint fbo) {
  const int s = _canvas._scale_factor;
  if (s != 0) {
    _funcs.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo_scale.name());
    _funcs.glViewport(0, 0, _fb_width, _fb_height);
    _funcs.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  } else {
    _funcs.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    _funcs.glViewport(0, 0, _fb_width, _fb_height);
  }
  _check();
  _funcs.glBindVertexArray(_shared->vao);
  _shared->programs[PROG_SORT]->bind();
  _funcs.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  _check();
  if (s != 0) {
    const int n = s + 1;
    _funcs.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_scale.name());
    _funcs.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    _funcs.glViewport(0, 0, _fb_width * n, _fb_height * n);
    _funcs.glBlitFramebuffer(0, 0, _fb_width, _fb_height, 0, 0, _fb_width * n, _fb_height * n, GL_COLOR_BUFFER_BIT,
                             GL_LINEAR);
    _check();
  }
  // The blit left different buffers bound for reading and drawing; this binds fbo to both again.
  _funcs.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  _check();
}

// Writes the outline of the whole volume as 12 separate edges, two points each: four edges
// parallel to each of the three axes.
void Canvas::PRIV::updateInsetAxis() {
  const auto& xf = _canvas._closeup_xform;
  const auto& size = _canvas._closeup_sizes;
  std::array<node_attr, 24> points{};
  std::size_t k = 0;
  for (int a = 0; a < 3; ++a) {
    const int b = (a + 1) % 3, c = (a + 2) % 3;
    // The two bits choose the low or high side on the other two axes. For a = 0, corner 3 is the
    // edge along x at full y and full z.
    for (int corner = 0; corner < 4; ++corner) {
      std::array<double, 3> v{};
      v[static_cast<std::size_t>(b)] = (corner & 1) ? size[static_cast<std::size_t>(b)] : 0;
      v[static_cast<std::size_t>(c)] = (corner & 2) ? size[static_cast<std::size_t>(c)] : 0;
      for (const double end : {0.0, static_cast<double>(size[static_cast<std::size_t>(a)])}) {
        v[static_cast<std::size_t>(a)] = end;
        const auto w = xf.to_world(v);
        points[k++] = node_attr(w[0], w[1], w[2]);
      }
    }
  }
  _funcs.glBindBuffer(GL_ARRAY_BUFFER, _pbis[static_cast<std::size_t>(_pbi_box)].vbo);
  _check();
  // The first two entries of the buffer are skipped and keep their contents.
  void* at = _funcs.glMapBufferRange(GL_ARRAY_BUFFER, 2 * sizeof(node_attr), sizeof(points),
                                     GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT);
  _check();
  if (at) std::memcpy(at, points.data(), sizeof(points));
  _funcs.glUnmapBuffer(GL_ARRAY_BUFFER);
  _check();
}

}  // namespace tulk::proofread
