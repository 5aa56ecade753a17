/*
 * Draws the viewer's frames with OpenGL in three layers, each in a framebuffer of its own: the
 * graph's points and lines, the volume image, and the meshes. A full-screen pass then merges them
 * into the framebuffer that was bound on entry. init() must run first in a current context,
 * deinit() releases its objects but keeps the mesh vectors, and upload() and upload_cube() bring
 * in graph and voxel data. Flags and a key record what the opaque and volume layers hold, so
 * unchanged ones are reused. screenshot() and pick() run the same graph drawing into separate
 * framebuffers.
 */
#include "show/renderer.hh"

#include <gio/gio.h>

#include <cstddef>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "corelib/print.hh"
#include "show/app-ids.hh"
#include "show/application.hh"
#include "show/volume-blocks.hh"

namespace tulk::show {
namespace {

// Shader sources from the program's resource bundle; empty when missing.
struct Bundle {
  std::string load(const char* path) const {
    const std::string full = std::string(RESOURCE_PREFIX "/glsl/") + path;
    GBytes* bytes = g_resource_lookup_data(resources(), full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The bytes belong to the GBytes object, so the text is copied out before the reference is
    // dropped.
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
  }
};

constexpr const char* RECON_DEFINES = "#define DIFF_MODE";
constexpr const char* PICK_DEFINES = "#define DIFF_MODE\n#define PICK_MODE";
// The next two lists must keep the same order, because set_recon_uniforms and draw_recon address
// locations by index. They differ at index 1: a colour table for display, an integer kind for
// picking.
constexpr const char* const RECON_NAMES[] = {"pos_offset", "colors[0]", "mProj", "thickness", "mView"};
constexpr const char* const PICK_NAMES[] = {"pos_offset", "edge_id", "mProj", "thickness", "mView"};
// Used by index: 0 and 5 are samplers that init() sets once, the others are set by volume_pass for
// each drawing.
constexpr const char* const VOLUME_NAMES[] = {"tex3d_cube",   "xfunc_cube",  "mrTexViewProj", "zparsCube",
                                              "color_volume", "tex3d_blocks", "cube_texels",   "blocks"};
// Texture unit of the block maxima; the volume's is 1, the layers' 2 to 7.
constexpr GLint BLOCKS_UNIT = 8;

// An empty 3-D texture clamped at its edges, sampled with that filter.
GLuint make_texture_3d(GLint filter) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_3D, name);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, filter);
  for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
    glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_3D, 0);
  gl::check_error(glGetError(), "err tex3d");
  return name;
}
constexpr const char* const MESH_NAMES[] = {"pos_offset", "mView", "mProj", "color"};
// The first six are samplers in the order of the texture array in sort_pass. Entry i reads unit 2
// + i, so tex_edges_depth is on unit 2 and tex_volume0_color on unit 7.
constexpr const char* const SORT_NAMES[] = {"tex_edges_depth",   "tex_edges_color",   "tex_opaque_depth",
                                            "tex_opaque_color",  "tex_volume0_depth", "tex_volume0_color",
                                            "volume_scale",      "offset"};

struct Quad {
  std::array<float, 2> xy;
};

// The orthographic box (l, r, b, t, n, f) as GL's standard matrix.
mat4<float> ortho(double l, double r, double b, double t, double n, double f) {
  // Maps l..r, b..t and the distances n..f to -1..1; the two ends of a range must differ. For l =
  // -1 and r = 3 the factor is 0.5 and the shift -0.5, so x = 3 gives 1 and x = -1 gives -1.
  mat4<float> m;
  m(0, 0) = static_cast<float>(2 / (r - l));
  m(1, 1) = static_cast<float>(2 / (t - b));
  m(2, 2) = static_cast<float>(-2 / (f - n));
  m(0, 3) = static_cast<float>(-(r + l) / (r - l));
  m(1, 3) = static_cast<float>(-(t + b) / (t - b));
  m(2, 3) = static_cast<float>(-(f + n) / (f - n));
  m(3, 3) = 1;
  return m;
}

}  // namespace

// Both arrays are taken by reference with one N, so a name list and a location array of different
// lengths do not compile.
template <std::size_t N>
void Renderer::locate(const gl::Program<F>& p, const char* const (&names)[N], std::array<GLint, N>& out) {
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = glGetUniformLocation(p.name(), names[i]);
    // A uniform the linker dropped as unused has location -1. That is logged and not fatal, since
    // GL ignores glUniform calls on -1.
    if (out[i] == -1) print("get loc failed: ", p.name(), " ", names[i], " ", out[i]);
  }
  if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err getloc");
}

// Compiles the stages with the same defines and links them. A null gs leaves out the geometry
// stage; its shader object is then never created, yet it still goes through the cleanup.
void Renderer::build(gl::Program<F>& p, const char* vs, const char* gs, const char* fs, const char* defines) {
  gl::Shader<F> v, g, f;
  // Stages are deleted whatever happens; a program made before a failure
  // stays for deinit.
  struct Cleanup {
    gl::Shader<F>&a, &b, &c;
    // Runs on return and on a throw alike. GL keeps a deleted shader for as long as it is attached
    // to a program, so a linked program is not harmed.
    ~Cleanup() {
      a.destroy();
      b.destroy();
      c.destroy();
    }
  } cleanup{v, g, f};
  v.create(Bundle{}, GL_VERTEX_SHADER, vs, defines);
  if (gs) g.create(Bundle{}, GL_GEOMETRY_SHADER, gs, defines);
  f.create(Bundle{}, GL_FRAGMENT_SHADER, fs, defines);
  if (gs)
    p.create({v.name(), g.name(), f.name()});
  else
    p.create({v.name(), f.name()});
  if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err link2");
}

void Renderer::init(int s, int w, int h) {
  // Entry points such as glBindFramebuffer are members of this object, so they are loaded before
  // anything else is called.
  gl::init_functions<F>(*this);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size);
  // w and h are in device pixels, width and height in logical ones. With s = 2 and w = 1601, width
  // is 800 and the passes draw 1600 pixels. A scale below 1 becomes 1, which also keeps the
  // divisions valid.
  scale = s > 0 ? s : 1;
  width = w / scale;
  height = h / scale;
  alloc_width = layer_alloc(w);
  alloc_height = layer_alloc(h);
  _fb_opaque.create(alloc_width, alloc_height);
  // The volume layer has one pixel per logical pixel, unlike the other two layers; the merge is
  // told the scale to make up for it.
  _fb_volume.create(alloc_width / scale, alloc_height / scale);
  _fb_edges.create(alloc_width, alloc_height);
  // pick() draws a square of 10 * scale + 1 pixels, whatever the window's size, so resize() leaves
  // this buffer alone.
  _fb_pick.create(128, 128);

  glClearDepth(1.0);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  // Colours mix by source alpha, while alpha adds up by its own rule. Over an opaque pixel it
  // stays opaque: 0.25 + 1 * (1 - 0.25) = 1.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

  _vao_quad.create(&Quad::xy);
  // Four corners in clip space, ordered for a triangle strip, cover the whole viewport. The data
  // goes to the array buffer that create() leaves bound.
  const std::array<Quad, 4> quad{{{{-1, -1}}, {{1, -1}}, {{-1, 1}}, {{1, 1}}}};
  glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad.data(), GL_STATIC_DRAW);
  if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err buffer");
  _vao_points.create(&PointGL::pos, &PointGL::misc);

  build(_prog_edge, "edge.vert", "edge.geom", "edge.frag", RECON_DEFINES);
  locate(_prog_edge, RECON_NAMES, _loc_edge);
  build(_prog_vert, "vert.vert", "vert.geom", "vert.frag", RECON_DEFINES);
  locate(_prog_vert, RECON_NAMES, _loc_vert);
  build(_prog_edge_pick, "edge.vert", "edge.geom", "edge.frag", PICK_DEFINES);
  locate(_prog_edge_pick, PICK_NAMES, _loc_edge_pick);
  build(_prog_vert_pick, "vert.vert", "vert.geom", "vert.frag", PICK_DEFINES);
  locate(_prog_vert_pick, PICK_NAMES, _loc_vert_pick);

  print("compiling prog volume");
  build(_prog_volume, "volume.vert", nullptr, "volume.frag", "");
  locate(_prog_volume, VOLUME_NAMES, _loc_volume);
  glUseProgram(_prog_volume.name());
  // Sampler units are part of the program's state, so setting them once while it is current is
  // enough for later draws.
  glUniform1i(_loc_volume[0], 1);
  glUniform1i(_loc_volume[5], BLOCKS_UNIT);
  if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err set");

  print("compiling prog mesh");
  build(_prog_mesh, "mesh.vert", nullptr, "mesh.frag", "");
  locate(_prog_mesh, MESH_NAMES, _loc_mesh);

  _tex3d = make_texture_3d(GL_LINEAR);
  // The maxima are read unfiltered: a mix of neighbouring blocks could lie below a block's own
  // maximum.
  _tex3d_blocks = make_texture_3d(GL_NEAREST);

  print("compiling prog sort");
  build(_prog_sort, "sort.vert", nullptr, "sort.frag", "");
  locate(_prog_sort, SORT_NAMES, _loc_sort);
  glUseProgram(_prog_sort.name());
  for (int i = 0; i < 6; ++i) glUniform1i(_loc_sort[static_cast<std::size_t>(i)], 2 + i);
  if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err set2");
  glUseProgram(0);
  // Set last, so a throw in any step above does not mark the renderer as ready.
  _ready = true;
}

// Needs the context that init() used to be current. Texture names are zeroed after deletion, so a
// second call does not delete them twice.
void Renderer::deinit() noexcept {
  _ready = false;
  image_ready = false;
  // The key and the two clear flags describe layers that are about to go; if they were kept, new
  // and undefined layers would be taken for drawn ones.
  _volume_drawn.reset();
  _opaque_clear = _volume_clear = false;
  if (_tex3d) glDeleteTextures(1, &_tex3d);
  _tex3d = 0;
  if (_tex3d_blocks) glDeleteTextures(1, &_tex3d_blocks);
  _tex3d_blocks = 0;
  _blocks = {};
  _fb_pick.destroy();
  _shot_opaque.destroy();
  _shot_edges.destroy();
  _shot_compose.destroy();
  _shot_reduce.destroy();
  _shot_ready = false;
  _fb_edges.destroy();
  _fb_opaque.destroy();
  _fb_volume.destroy();
  _prog_sort.destroy();
  _prog_volume.destroy();
  _prog_mesh.destroy();
  _prog_edge_pick.destroy();
  _prog_vert_pick.destroy();
  _prog_edge.destroy();
  _prog_vert.destroy();
  _vao_points.destroy();
  _vao_quad.destroy();
  // With no points on the GPU, draw_recon skips a non-empty graph until upload() runs again.
  _uploaded = 0;
  // The vectors stay: a new context uploads them again.
  for (Mesh& m : meshes) {
    m.vao.destroy();
    m.upload = true;
  }
}

void Renderer::resize(int w, int h, int new_scale) {
  // The image layer is at logical size: a new scale needs it made again.
  const bool rescaled = new_scale > 0 && new_scale != scale;
  if (rescaled) scale = new_scale;
  width = w / scale;
  height = h / scale;
  // Layers that still fit are kept, and a smaller or slightly larger window simply uses another
  // part of them. The volume image is still redrawn then, because width and height are in its key.
  if (rescaled || !layer_fits(alloc_width, w) || !layer_fits(alloc_height, h)) {
    alloc_width = layer_alloc(w);
    alloc_height = layer_alloc(h);
    _fb_opaque.resize(alloc_width, alloc_height);
    _fb_volume.resize(alloc_width / scale, alloc_height / scale);
    _volume_drawn.reset();
    _fb_edges.resize(alloc_width, alloc_height);
    gl::check_error(glGetError(), "err tex2d");
    // Fresh storage has undefined contents, so both layers must be cleared again. Without new
    // storage the flags stay true to the layers, since glClear is not limited by the viewport.
    _opaque_clear = _volume_clear = false;
  }
  glViewport(0, 0, w, h);
}

void Renderer::upload(const DrawBuffers& b) {
  // The vertex array comes first because it stores the element buffer binding made below.
  glBindVertexArray(_vao_points.name());
  glBindBuffer(GL_ARRAY_BUFFER, _vao_points.buffer());
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(b.points.size() * sizeof(PointGL)), b.points.data(),
               GL_STATIC_DRAW);
  // The strips are runs of consecutive points, but glMultiDrawElements wants indices, so the index
  // buffer is just 0, 1, 2 and so on.
  std::vector<std::uint32_t> identity(b.points.size());
  std::iota(identity.begin(), identity.end(), 0u);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _vao_points.element_buffer());
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(identity.size() * sizeof(std::uint32_t)),
               identity.data(), GL_STATIC_DRAW);
  if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err buffer");
  // draw_recon compares only this count with the buffers it is given. Changed points must
  // therefore be uploaded even when their number stays the same.
  _uploaded = b.points.size();
}

void Renderer::set_recon_uniforms(const std::array<GLint, 5>& loc, const FrameView& v, const mat4<float>& proj,
                                  bool pick) {
  // The matching program must be current, as glUniform calls act on the program in use.
  glUniform3i(loc[0], v.pos_offset[0], v.pos_offset[1], v.pos_offset[2]);
  if (pick) {
    // The kind is set per draw.
  } else if (!v.drawn->colors.empty()) {
    // colors is a flat list of floats, three to an entry: 12 floats are passed as 4 vectors.
    glUniform3fv(loc[1], static_cast<GLsizei>(v.drawn->colors.size() / 3), v.drawn->colors.data());
  }
  glUniformMatrix4fv(loc[2], 1, GL_FALSE, proj.data());
  glUniform1f(loc[3], v.thickness);
  glUniformMatrix4fv(loc[4], 1, GL_FALSE, v.view.data());
  if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err set uniform");
}

void Renderer::draw_recon(const std::array<GLint, 5>& vert_loc, const std::array<GLint, 5>& edge_loc,
                          gl::Program<F>& vert, gl::Program<F>& edge, const FrameView& v, const mat4<float>& proj,
                          bool pick) {
  // v.drawn must not be null; the callers test it. Points and strips go to whatever framebuffer
  // and viewport are bound, which lets the display, screenshot and pick paths share this code.
  const DrawBuffers& b = *v.drawn;
  // Only what the last upload holds is drawn.
  if (b.points.size() != _uploaded) return;
  glBindVertexArray(_vao_points.name());
  glUseProgram(vert.name());
  set_recon_uniforms(vert_loc, v, proj, pick);
  // pick() tells hits apart by these kinds: 2 for points, 1 for line strips. 0 is left to mean
  // that nothing was drawn.
  if (pick) glUniform1ui(vert_loc[1], 2);
  glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(b.nverts));
  if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err draw");
  glUseProgram(edge.name());
  set_recon_uniforms(edge_loc, v, proj, pick);
  if (pick) glUniform1ui(edge_loc[1], 1);
  if (!b.vcount.empty()) {
    // GL reads these pointers as byte offsets into the bound element buffer. A vfirst of 12 skips
    // three 4-byte indices, so with a vcount of 4 the strip joins points 3 to 6.
    std::vector<const void*> offsets(b.vfirst.size());
    for (std::size_t i = 0; i < offsets.size(); ++i)
      offsets[i] = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(b.vfirst[i]));
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _vao_points.element_buffer());
    glMultiDrawElements(GL_LINE_STRIP, b.vcount.data(), GL_UNSIGNED_INT, offsets.data(),
                        static_cast<GLsizei>(b.vcount.size()));
  }
  if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err draw");
}

void Renderer::edges_pass(const FrameView& v) {
  glBindFramebuffer(GL_FRAMEBUFFER, _fb_edges.name());
  glViewport(0, 0, scale * width, scale * height);
  // Cleared even when the graph is switched off, because the merge reads this layer in any case.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  if (v.draw_graph && v.drawn)
    draw_recon(_loc_vert, _loc_edge, _prog_vert, _prog_edge, v, v.proj, false);
}

void Renderer::opaque_pass(const FrameView& v) {
  // Without meshes the layer only needs to be clear.
  if (_opaque_clear && meshes.empty()) return;
  glBindFramebuffer(GL_FRAMEBUFFER, _fb_opaque.name());
  glViewport(0, 0, scale * width, scale * height);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  // With meshes the flag stays false and the layer is redrawn in each frame. After the last mesh
  // is gone, one more pass clears it, and later passes return early.
  _opaque_clear = meshes.empty();
  draw_meshes(v);
}

namespace {
// MeshVert as the vertex array reads it: the same bytes.
struct MeshVertGL {
  std::array<std::int32_t, 3> pos;
  gl::packed_normal norm;
};
// The vertices are uploaded as raw MeshVert bytes while the attribute layout comes from
// MeshVertGL, so a difference in size or offset would garble the meshes.
static_assert(sizeof(MeshVertGL) == sizeof(MeshVert) && offsetof(MeshVertGL, norm) == offsetof(MeshVert, norm));
}  // namespace

// Draws into the bound framebuffer and does not clear it; that is left to the caller.
void Renderer::draw_meshes(const FrameView& v) {
  meshes_changed = false;
  if (meshes.empty()) return;
  glUseProgram(_prog_mesh.name());
  glUniform3i(_loc_mesh[0], v.pos_offset[0], v.pos_offset[1], v.pos_offset[2]);
  glUniformMatrix4fv(_loc_mesh[1], 1, GL_FALSE, v.view.data());
  glUniformMatrix4fv(_loc_mesh[2], 1, GL_FALSE, v.proj.data());
  for (Mesh& m : meshes) {
    // Mesh data reaches the GPU at its first drawing, when a context is sure to be current. The
    // old vertex array is destroyed first, as the mesh may have been uploaded before.
    if (m.upload) {
      m.vao.destroy();
      m.vao.create(&MeshVertGL::pos, &MeshVertGL::norm);
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(m.vertices.size() * sizeof(MeshVert)),
                   m.vertices.data(), GL_STATIC_DRAW);
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.vao.element_buffer());
      glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(m.indices.size() * sizeof(std::uint32_t)),
                   m.indices.data(), GL_STATIC_DRAW);
      if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err buffer");
      m.vao.set_count(static_cast<std::uint32_t>(m.indices.size()));
      // Cleared only after the error check, so a failed upload is tried again at the next drawing.
      m.upload = false;
    }
    // A mesh without indices has nothing to draw.
    if (!m.vao.count()) continue;
    glUniform4fv(_loc_mesh[3], 1, m.color.data());
    glBindVertexArray(m.vao.name());
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(m.vao.count()), GL_UNSIGNED_INT, nullptr);
  }
  glBindVertexArray(0);
  if (glGetError() != GL_NO_ERROR) throw std::runtime_error("err draw");
}

void Renderer::clear_meshes() noexcept {
  // The GL objects are released before the entries that name them are dropped, so a current
  // context is needed.
  for (Mesh& m : meshes) m.vao.destroy();
  meshes.clear();
  meshes_changed = true;
}

void Renderer::volume_pass(const FrameView& v) {
  // Without an image the layer only needs to be clear once; with one it
  // is drawn again only when what it shows changed (a frame that moves
  // only the reconstruction, a replayed commit, reuses it).
  if (!v.volume && _volume_clear) return;
  // Anything that changes the image must be in this key, or a stale image stays on screen. The
  // generation stands for the voxels, which can change while the texture keeps its name.
  const VolumeKey key{v.tex, v.xfunc, v.zstep, width, height, _cube_generation, skip_blocks};
  if (v.volume && _volume_drawn && *_volume_drawn == key) return;
  // Dropped before drawing and set again at the end: if an error throws in between, the next call
  // does not take a half-drawn layer for a finished one.
  _volume_drawn.reset();
  glBindFramebuffer(GL_FRAMEBUFFER, _fb_volume.name());
  glViewport(0, 0, width, height);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  _volume_clear = !v.volume;
  if (!v.volume) return;
  glDisable(GL_DEPTH_TEST);
  glUseProgram(_prog_volume.name());
  glUniform3f(_loc_volume[4], 1, 1, 1);
  glUniform2f(_loc_volume[1], v.xfunc[0], v.xfunc[1]);
  print("paint volume: ", v.xfunc[0], ":", v.xfunc[1]);
  glUniformMatrix4fv(_loc_volume[2], 1, GL_FALSE, v.tex.data());
  glUniform3f(_loc_volume[3], -1, 1, v.zstep);
  glUniform3f(_loc_volume[6], static_cast<float>(_texels[0]), static_cast<float>(_texels[1]),
              static_cast<float>(_texels[2]));
  // The fourth component carries the block edge. It is 0 when skipping is switched off or when
  // upload_cube could not store maxima.
  const bool blocks = skip_blocks && _blocks[3] > 0;
  glUniform4f(_loc_volume[7], static_cast<float>(_blocks[0]), static_cast<float>(_blocks[1]),
              static_cast<float>(_blocks[2]), blocks ? static_cast<float>(_blocks[3]) : 0.0f);
  gl::check_error(glGetError(), "err set uniform");
  glBindVertexArray(_vao_quad.name());
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_3D, _tex3d);
  glActiveTexture(GL_TEXTURE0 + BLOCKS_UNIT);
  glBindTexture(GL_TEXTURE_3D, _tex3d_blocks);
  glActiveTexture(GL_TEXTURE0);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glEnable(GL_DEPTH_TEST);
  _volume_drawn = key;
}

namespace {

// Whether maxima have the block counts of a texture of `texels`.
bool maxima_fit(const cube& maxima, const cube& c, const std::array<std::uint32_t, 3>& texels, unsigned edge) {
  // The type must match because upload_cube sends both cubes with the same texture format.
  if (!maxima || maxima.type() != c.type()) return false;
  const auto n = maxima.sizes();
  for (std::size_t k = 0; k < 3; ++k)
    if (n[k] != (texels[k] + edge - 1) / edge) return false;
  return true;
}

}  // namespace

// False means that the voxel type has no texture format here; the previous image then stays
// untouched. A failed texture upload is logged and still returns true.
bool Renderer::upload_cube(const cube& c, const cube& maxima) {
  GLint internal = 0;
  GLenum type = 0;
  switch (c.type()) {
    case cube_type::u8:
      internal = GL_R8;
      type = GL_UNSIGNED_BYTE;
      break;
    case cube_type::u16:
      internal = GL_R16;
      type = GL_UNSIGNED_SHORT;
      break;
    case cube_type::f32:
      internal = GL_R32F;
      type = GL_FLOAT;
      break;
    default:
      return false;
  }
  const auto teximage = [&](GLuint tex, const cube& data) {
    const auto sizes = data.sizes();
    // The row length in voxels, padding included. A u16 cube 101 voxels wide has rows of 202
    // bytes, padded to 208, which gives a texture 104 wide.
    const auto row = static_cast<GLsizei>(data.ystride() / cube_type_bytes(data.type()));
    glBindTexture(GL_TEXTURE_3D, tex);
    // Rows start on 8-byte boundaries: the padding is part of the width.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage3D(GL_TEXTURE_3D, 0, internal, row, static_cast<GLsizei>(sizes[1]), static_cast<GLsizei>(sizes[2]), 0,
                 GL_RED, type, data.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    return glGetError() == GL_NO_ERROR;
  };
  const bool uploaded = teximage(_tex3d, c);
  if (!uploaded) print("err teximage3d");
  const auto sizes = c.sizes();
  // The padded width is kept, as the shader and the block counts must refer to the texture's real
  // size and not to the cube's.
  _texels = {static_cast<std::uint32_t>(c.ystride() / cube_type_bytes(c.type())), sizes[1], sizes[2]};
  // Without the block maxima of what the texture holds every sample of a
  // ray is taken.
  _blocks = {};
  // Maxima from the caller are used when they fit and computed here otherwise. The lambda puts off
  // that work, so it is not done when the volume itself failed to upload.
  const auto made = [&] { return maxima_fit(maxima, c, _texels, BLOCK_EDGE) ? maxima : block_maxima(c, BLOCK_EDGE); };
  if (const cube b = uploaded ? made() : cube(); b && teximage(_tex3d_blocks, b)) {
    const auto n = b.sizes();
    _blocks = {n[0], n[1], n[2], BLOCK_EDGE};
  }
  // Changes the key of volume_pass, so the next frame is drawn from the new texture even if the
  // view is the same.
  ++_cube_generation;
  glBindTexture(GL_TEXTURE_3D, 0);
  return true;
}

void Renderer::compose(GLint target, const FrameView& v) {
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
  // The viewport has the layers' allocated size and not the window's, so a pixel of the quad
  // matches a texel of the layers. What passes the target's edge is clipped.
  glViewport(0, 0, alloc_width, alloc_height);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  if (_opaque_clear && _volume_clear && v.layer_offset == std::array<std::int32_t, 2>{0, 0}) {
    // With the other layers empty the merge gives the edges layer as it
    // is (opaque black where nothing is drawn): a copy does the same.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, _fb_edges.name());
    // Only the read binding has moved; the draw binding is still the target, which the blit fills
    // pixel by pixel.
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    const int w = scale * width, h = scale * height;
    glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    return;
  }
  sort_pass(v, scale, _fb_edges.depth_texture(), _fb_edges.color_texture(), _fb_opaque.depth_texture(),
            _fb_opaque.color_texture());
}

void Renderer::sort_pass(const FrameView& v, int volume_scale, GLuint edges_depth, GLuint edges_color,
                         GLuint opaque_depth, GLuint opaque_color) {
  glUseProgram(_prog_sort.name());
  // Device pixels per pixel of the volume layer: the window's scale in compose(), the shot's own
  // in screenshot().
  glUniform1i(_loc_sort[6], volume_scale);
  glUniform2i(_loc_sort[7], v.layer_offset[0], v.layer_offset[1]);
  glBindVertexArray(_vao_quad.name());
  // The order must follow SORT_NAMES, whose samplers init() tied to units 2 to 7.
  const std::array<GLuint, 6> tex{edges_depth,  edges_color, opaque_depth, opaque_color, _fb_volume.depth_texture(),
                                  _fb_volume.color_texture()};
  for (std::size_t i = 0; i < tex.size(); ++i) {
    glActiveTexture(static_cast<GLenum>(GL_TEXTURE2 + i));
    glBindTexture(GL_TEXTURE_2D, tex[i]);
  }
  glActiveTexture(GL_TEXTURE0);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

Surface Renderer::screenshot(const FrameView& v, int s, bool raw) {
  GLint target = 0;
  // Remembered so that the caller's framebuffer is bound again on each way out, a throw included.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
  struct Restore {
    Renderer& r;
    GLint target;
    ~Restore() { r.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target)); }
  } restore{*this, target};
  // The shot has its own scale. For a logical width of 800 and s = 2 the layers are drawn 1600
  // wide; raw returns them at that size, otherwise the result is reduced to 800.
  s = s > 0 ? s : 1;
  const int w = s * width, h = s * height;
  // The shot's framebuffers stay for the next call and grow only when a layer no longer fits.
  if (!_shot_ready || !layer_fits(_shot_alloc[0], w) || !layer_fits(_shot_alloc[1], h)) {
    _shot_alloc = {layer_alloc(w), layer_alloc(h)};
    if (!_shot_ready) {
      _shot_opaque.create(_shot_alloc[0], _shot_alloc[1]);
      _shot_edges.create(_shot_alloc[0], _shot_alloc[1]);
      _shot_compose.create(_shot_alloc[0], _shot_alloc[1]);
      _shot_reduce.create(_shot_alloc[0] / s, _shot_alloc[1] / s);
    } else {
      _shot_opaque.resize(_shot_alloc[0], _shot_alloc[1]);
      _shot_edges.resize(_shot_alloc[0], _shot_alloc[1]);
      _shot_compose.resize(_shot_alloc[0], _shot_alloc[1]);
      _shot_reduce.resize(_shot_alloc[0] / s, _shot_alloc[1] / s);
    }
    gl::check_error(glGetError(), "err tex2d");
    _shot_ready = true;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, _shot_edges.name());
  glViewport(0, 0, w, h);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  if (v.draw_graph && v.drawn) draw_recon(_loc_vert, _loc_edge, _prog_vert, _prog_edge, v, v.proj, false);
  // The image layer is drawn at the shot's logical size when it fits.
  if (v.volume && width <= alloc_width / scale && height <= alloc_height / scale) volume_pass(v);
  // Without meshes and an image the merge gives the edges layer's colours
  // as they are (as in compose): it is read itself.
  const bool edges_only = meshes.empty() && _volume_clear && v.layer_offset == std::array<std::int32_t, 2>{0, 0};
  GLuint merged = _shot_edges.name();
  if (!edges_only) {
    glBindFramebuffer(GL_FRAMEBUFFER, _shot_opaque.name());
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    draw_meshes(v);
    glBindFramebuffer(GL_FRAMEBUFFER, _shot_compose.name());
    glViewport(0, 0, _shot_alloc[0], _shot_alloc[1]);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    sort_pass(v, s, _shot_edges.depth_texture(), _shot_edges.color_texture(), _shot_opaque.depth_texture(),
              _shot_opaque.color_texture());
    merged = _shot_compose.name();
  }
  glUseProgram(0);
  glBindVertexArray(0);
  Surface out = raw ? Surface::sized(w, h) : Surface::sized(width, height);
  // At one pixel per logical pixel the reduction would be a plain copy.
  if (raw || s == 1) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, merged);
  } else {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, merged);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _shot_reduce.name());
    // The linear filter smooths while it reduces: at s = 2 each result pixel is the average of
    // four drawn ones.
    glBlitFramebuffer(0, 0, w, h, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, _shot_reduce.name());
  }
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  // Reads from the framebuffer bound for reading, so the bindings above must come first.
  out.read_pixels();
  return out;
}

void Renderer::render(const FrameView& v) {
  // The canvas's own framebuffer, bound by the toolkit for this frame.
  GLint target = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
  // A frame after one that threw starts from the usual state.
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  // These clear values stay in force for the passes below, which clear their layers without
  // setting their own.
  glClearColor(0, 0, 0, 1);
  glClearDepth(1.0);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  struct Restore {
    Renderer& r;
    GLint target;
    ~Restore() { r.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target)); }
  } restore{*this, target};
  // The three passes write separate framebuffers, but compose() must come last: it reads their
  // textures and the clear flags they set for this frame.
  edges_pass(v);
  volume_pass(v);
  opaque_pass(v);
  compose(target, v);
  glUseProgram(0);
  glBindVertexArray(0);
}

// Takes logical pixels from the top left corner and returns an index into v.drawn->ids, or -1 when
// nothing is hit.
std::int64_t Renderer::pick(const FrameView& v, int x, int y) {
  const int s = scale;
  // Keeps the cursor 5 logical pixels away from the borders: with a width of 800, x may run from 5
  // to 794.
  if (!(5 * s <= x * s && 5 * s <= y * s && x * s + 5 * s < width * s && y * s + 5 * s < height * s)) return -1;
  GLint target = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
  // The size is odd, so the square has a centre pixel: 11 pixels at scale 1, with the centre at 5.
  const int n = 10 * s + 1;
  glBindFramebuffer(GL_FRAMEBUFFER, _fb_pick.name());
  glViewport(0, 0, n, n);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  // Integer targets are written as they are: no blending.
  glDisable(GL_BLEND);
  std::int64_t found = -1;
  try {
    if (v.draw_graph && v.drawn) {
      const double r = v.radius, ws = width * s, hs = height * s;
      // Turns the cursor into view coordinates, with y pointing up. For r = 10 in a window of 800
      // by 600, x = 600 gives cx = 5 and y = 0 gives cy = 7.5.
      const double cx = (2.0 * x * s / ws - 1) * r, cy = (1 - 2.0 * y * s / hs) * r * hs / ws;
      const double t = 5.0 * s * r / ws;
      const mat4<float> proj = ortho(cx - t, cx + t, cy - t, cy + t, 0.5 * r, 1.5 * r);
      draw_recon(_loc_vert_pick, _loc_edge_pick, _prog_vert_pick, _prog_edge_pick, v, proj, true);
      glFlush();
      std::vector<GLuint> kinds(static_cast<std::size_t>(n * n));
      std::vector<GLint> codes(static_cast<std::size_t>(n * n));
      glReadBuffer(GL_COLOR_ATTACHMENT0);
      glReadPixels(0, 0, n, n, GL_RED_INTEGER, GL_UNSIGNED_INT, kinds.data());
      const int c = 5 * s;
      // Starting at c * c + 1 limits hits to a circle. At scale 1, offset (3, 4) has distance 25
      // and counts, while the corner (5, 5) with 50 does not. On a tie the first pixel found wins.
      int best = -1, best_d = c * c + 1;
      for (int i = -c; i <= c; ++i)
        for (int j = -c; j <= c; ++j) {
          const int at = (c + i) * n + (c + j);
          const int d = i * i + j * j;
          if (kinds[static_cast<std::size_t>(at)] != 0 && d < best_d) {
            best = at;
            best_d = d;
          }
        }
      if (best >= 0) {
        // The codes are in the second attachment and are fetched only after a hit.
        glReadBuffer(GL_COLOR_ATTACHMENT1);
        glReadPixels(0, 0, n, n, GL_RED_INTEGER, GL_INT, codes.data());
        const GLuint k = kinds[static_cast<std::size_t>(best)];
        const GLint code = codes[static_cast<std::size_t>(best)];
        print("select ", k, " ", code);
        // A point's code is the index itself. An edge's code counts sixteenths and is rounded to
        // the nearest index: 39 gives 2, 40 gives 3.
        const std::int64_t index = k == 2 ? code : k == 1 ? (code + 8) / 16 : -1;
        // A code outside the id table is treated as no hit.
        if (index >= 0 && static_cast<std::size_t>(index) < v.drawn->ids.size()) found = index;
      }
    }
  } catch (...) {
    // screenshot() does not switch blending on itself, so it must be back on even when picking
    // fails.
    glEnable(GL_BLEND);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
    throw;
  }
  glEnable(GL_BLEND);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target));
  glUseProgram(0);
  glBindVertexArray(0);
  return found;
}

}  // namespace tulk::show
