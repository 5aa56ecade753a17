// Canvas::PRIV: the canvas's GL state and every GL object it owns.
//
//   programs     seven shader programs from the resource bundle, by index
//                (shaderSrcs, canvas-programs.cc); slot 1 stays empty
//   geometry     one static buffer of fixed shapes (canvas-geometry.hh)
//   targets      four render targets: opaque marks, edges with two uint
//                pick attachments, the image volume, and the composite
//                that is scaled up to the window
//   path buffers one vertex array and buffer of node points each, handed
//                out and taken back through a free list that keeps the GL
//                names (record 0 is the list head, never handed out)
//   cube textures 3-D textures shared by reference count, same free list
//
// Painting (canvas-paint.cc, canvas-cube.cc) renders three layers at the
// target size: edges and nodes with their pick ids, the opaque marks, and
// the image block as a maximum-intensity march; the composite lays the
// nearer of the first two over the image. Each edge's points are uploaded
// once into a path buffer of its own (_edge_pbis). Picking and selection
// (canvas-pick.cc, canvas-select.hh) read small blocks of the pick ids
// the last frame left; input (canvas-input.cc) turns the view.
//
// Ownership: owned by the Canvas. The constructor makes no GL call; GL
// objects are made by initializeGL and deleted by release, both with the
// canvas's context current. Threads: GUI thread.
// Errors: initializeGL and resizeFrameBuffers throw std::runtime_error
// (tulk::report texts, GL errors as "<file>:<line>: GL Error <code>");
// nothing made before a failure is rolled back, release deletes it. release
// never throws.
#pragma once

#include <QColor>
#include <QMatrix4x4>
#include <QOpenGLShaderProgram>
#include <QVector3D>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "fix/opengl-functions.hh"
#include "proofread/canvas-geometry.hh"
#include "proofread/canvas-gl-check.hh"
#include "proofread/canvas-view.hh"
#include "proofread/canvas.hh"

namespace tulk::proofread {

// Program slots of the shader table.
enum program_index : std::size_t {
  PROG_VOLUME = 0,
  PROG_VERT = 2,
  PROG_LINE2 = 3,
  PROG_MESH = 4,
  PROG_MARK = 5,
  PROG_SORT = 6,
  PROG_EDGE = 7,
  PROG_SLOTS = 8,
};

struct shader_src {
  program_index index;
  const char* vert;
  const char* geom;  // null: none
  const char* frag;
};
extern const std::array<shader_src, 7> shaderSrcs;

struct PathBuffer {
  GLuint vao = 0;
  GLuint vbo = 0;
  std::uint32_t next_free = 0;
};

struct CubeTexture {
  GLuint tex = 0;
  std::uint32_t refc = 0;
  std::uint32_t next_free = 0;
};

struct SharedResources {
  std::array<std::unique_ptr<QOpenGLShaderProgram>, PROG_SLOTS> programs;
  std::vector<CubeTexture> cube_textures{CubeTexture{}};
  GLuint vao = 0;
  GLuint vbo = 0;
  int init_count = 0;
};

// One texture of a render target: its unit, formats and attachment point.
struct target_texture {
  GLenum unit;
  GLint internal_format;
  GLenum format;
  GLenum type;
  GLenum attachment;
  bool nearest;  // filters set (the scaled composite sets none)
};

struct target_layout {
  const char* failure;  // the message put before the framebuffer status
  std::span<const target_texture> textures;
  std::span<const GLenum> draw_buffers;
  bool unbind_on_release;  // sampled textures stay bound to their units
};

extern const target_layout opaque_layout, edges_layout, cubes_layout, scale_layout;

// A framebuffer with its textures, all of one allocated size.
class RenderTarget {
 public:
  RenderTarget(const target_layout& layout, fix::OpenGLFunctions& funcs) noexcept : _layout(layout), _funcs(&funcs) {}
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  // Leaves the framebuffer bound.
  void create(int width, int height, const gl_checker& check);
  // New empty images at the new size on the active unit; names and
  // attachments stay.
  void resize(int width, int height, const gl_checker& check);
  // GL errors here are printed, not thrown.
  void release() noexcept;

  GLuint name() const noexcept { return _fbo; }
  GLuint texture(std::size_t i) const noexcept { return _tex[i]; }

 private:
  void specify(const target_texture& t, GLuint tex, int width, int height, const gl_checker& check);

  const target_layout& _layout;
  fix::OpenGLFunctions* _funcs;
  GLuint _fbo = 0;
  std::array<GLuint, 4> _tex{};
};

class Canvas::PRIV {
 public:
  struct Matrices {
    QMatrix4x4 view, view_inv, proj, proj_inv, cube;
  };

  explicit PRIV(Canvas& canvas);
  ~PRIV();
  PRIV(const PRIV&) = delete;
  PRIV& operator=(const PRIV&) = delete;

  // With the context current.
  void initializeGL();
  void release() noexcept;
  void resizeFrameBuffers();
  void updateMVPMatrices();
  void paintBlank();
  int createPbi();
  // Puts a buffer back on the free list, GL names kept.
  void freePbi(int index) noexcept;

  // Painting (canvas-paint.cc, canvas-cube.cc), inside the GL context.
  void paintFrame(GLuint fbo);
  void paintEdge();
  void paintOpaque();
  void paintVolume();
  void paintVolumeImpl(Matrices& m, int tex, std::array<double, 2>& xfunc, double min_resolution, double zoom);
  void paintFinish(GLuint fbo);
  void updateCubeMatrix();
  void updateCubeTexture();
  void updateInsetAxis();
  QVector3D toLocal(const node_attr& a) const;
  std::array<std::int32_t, 3> toGlobal(const QVector3D& local) const;
  double umpp() const noexcept;

  // Input (canvas-input.cc, canvas-pick.cc); they make the context current
  // themselves.
  std::array<double, 6> handleRotate() const;
  void updateRectSel(int x0, int y0, int x1, int y1);
  bool pickPoint(int x, int y, fix::Position& out);
  bool selectNodes(int x0, int y0, int x1, int y1, Canvas::selection& out);
  void edges_removed(const std::vector<std::uint32_t>& ids) noexcept;
  QVector3D unproject(float nx, float ny, float nz) const;
  // Framebuffer rectangle of two corners in device pixels.
  fb_rect rectOf(int x0, int y0, int x1, int y1) const noexcept;

  Canvas& _canvas;
  fix::OpenGLFunctions _funcs;
  gl_checker _check{_funcs};
  bool _gl_ready = false;
  std::unique_ptr<SharedResources> _shared;
  int _fb_width = 0, _fb_height = 0;
  int _fb_alloc_width = 0, _fb_alloc_height = 0;
  RenderTarget fbo_opaque{opaque_layout, _funcs};
  RenderTarget fbo_edges{edges_layout, _funcs};
  RenderTarget fbo_cubes{cubes_layout, _funcs};
  RenderTarget fbo_scale{scale_layout, _funcs};
  int _pbi_path = 0;
  int _pbi_box = 0;
  std::vector<PathBuffer> _pbis{PathBuffer{}};
  std::array<QColor, COLOR_COUNT> _colors;
  Matrices _matrices;
  double _min_voxel = 1, _max_dim = 1;
  int _cube_tex = 0;
  double _dpr = 1;
  int _width = 0, _height = 0;
  int _slice_pos = 0;
  // Mouse state, widget pixels.
  int _press_x = 0, _press_y = 0, _last_x = 0, _last_y = 0;
  bool _moved = false;
  int _mouse_mode = 0;  // 0 idle, 1 rubber band, 2 rotate or click, 4 other
  QMatrix4x4 _rot_unproject;
  QVector3D _rot_up, _rot_dir;
  std::array<QVector3D, 2> _ray{};  // near and far end, local; zero: none
  std::uint32_t _changes1 = 0;
  std::unordered_map<std::uint32_t, int> _edge_pbis;
  std::vector<std::uint32_t> _sel_ids;
  std::vector<std::int32_t> _sel_pos;
  std::int64_t _fps_time = 0;
  std::int32_t _fps_frames = 0;
  bool _debug_fps = false;

 private:
  void initFunctions();
  void buildPrograms();
  void createGeometry();
  void computeTargetSizes();
  void releaseShared() noexcept;
  void releaseCubeTexture();
  void writeStaticVertices(int first, std::span<const QVector3D> points);
  void readBlock(const RenderTarget& t, GLenum attachment, int x, int y, int w, int h, GLenum format, GLenum type,
                 void* out);
  bool pickImage(int px, int py, int r, fix::Position& out);
  bool modelHolds(edge_model::position at);
};

}  // namespace tulk::proofread
