// Renderer: the viewer's GL objects and frames. The reconstruction is
// drawn into an edges layer (markers, then bands along the strips), the
// image into a volume layer and meshes into an opaque layer; the `sort`
// program merges the three into the canvas. Picking redraws a small
// square around the pointer into an integer framebuffer. The image layer
// is a maximum-intensity projection; upload_cube also keeps the image's
// block maxima (volume-blocks.hh, made on the worker pool and handed over
// with the image), so rays step over blocks that cannot change their
// pixel, and the layer is drawn again only when the view, contrast or
// image changed.
//
//   r.init(scale, w, h);          // realize, context current; throws
//   r.upload(buffers);            // when the draw buffers changed
//   r.upload_cube(cube, maxima);  // when the image changed
//   r.render(view);               // every frame
//   r.pick(view, x, y)            // vertex index under a pointer, or -1
//   r.deinit();                   // unrealize, context current
//
// Sizes: init and resize take device pixels; width and height are the
// logical size (device / scale). Layers are kept while the device size
// lies 0 to 128 pixels below their allocation, and get 49 to 64 pixels of
// slack when they are made again.
//
// Ownership: the renderer holds every GL name it made; only deinit
// deletes them, with the context current (destructors only report).
// Errors: init throws std::runtime_error (a missing shader source names
// its resource path; compile and link logs; "err link2", "err getloc",
// "err set", "err set2", "err check fbo <status>", "err buffer"); upload
// throws "err buffer", render "err set uniform" and "err draw"
// (upload_cube only reports "err teximage3d"); a frame
// that throws is abandoned. Other GL errors are only reported.
// Threads: the GUI thread, with the canvas's context current.
#pragma once

#include "show/gl-functions.hh"

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "fix/gl-framebuffer.hh"
#include "fix/gl-shader.hh"
#include "fix/gl-vertex-array.hh"
#include "corelib/cube.hh"
#include "fix/mat4.hh"
#include "show/draw-buffers.hh"
#include "show/mesh-load.hh"
#include "show/surface.hh"

namespace tulk::show {

// What a frame is drawn with: the camera's matrices and offsets (made by
// Session::update_camera) and the buffers last uploaded.
struct FrameView {
  mat4<float> view, proj;
  std::array<std::int32_t, 3> pos_offset{};
  float thickness = 0;
  double radius = 1;
  bool draw_graph = false;       // data loaded and not hidden
  const DrawBuffers* drawn = nullptr;  // the uploaded set
  std::array<std::int32_t, 2> layer_offset{};
  // The image: drawn when `volume` (a cube uploaded for the shown
  // channel); xfunc holds the voxel values of black and white, tex the
  // clip-to-texture map, zstep the ray's step in clip depth.
  bool volume = false;
  std::array<float, 2> xfunc{0, 1};
  mat4<float> tex;
  float zstep = 1.0f / 480;
};

// Whether layers allocated at `alloc` serve a drawable of `size` device
// pixels, and the allocation for a size otherwise.
inline bool layer_fits(int alloc, int size) { return alloc >= size && alloc <= size + 128; }
inline int layer_alloc(int size) { return (size + 64) / 16 * 16; }

// One shown mesh: its vectors until uploaded, its colour (RGBA, 0 to 1).
struct Mesh {
  gl::VertexArrayElem<gl::GlobalFunctions> vao;
  std::array<float, 4> color{};
  bool upload = true;
  std::vector<MeshVert> vertices;
  std::vector<std::uint32_t> indices;
};

class Renderer : private gl::GlobalFunctions {
 public:
  using F = gl::GlobalFunctions;

  Renderer() = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void init(int scale, int width, int height);
  void deinit() noexcept;
  // A new drawable size; a new scale factor too when the canvas moved to
  // another screen.
  void resize(int width, int height, int new_scale = 0);
  void upload(const DrawBuffers& b);
  // The edge of the blocks whose maxima upload_cube takes.
  static constexpr unsigned BLOCK_EDGE = 4;

  // The 3-D texture's data: 8- and 16-bit unsigned and 32-bit float
  // voxels; false, texture unchanged, for any other type. maxima: c's
  // block_maxima for BLOCK_EDGE, made off the GUI thread; when empty (or
  // not of c's sizes) they are made here, which costs tens of
  // milliseconds for a large image.
  bool upload_cube(const cube& c, const cube& maxima = {});
  void render(const FrameView& v);
  // The index into the uploaded points under the pointer (logical pixels),
  // or -1; kind and code of the winning pixel go to the debug line.
  std::int64_t pick(const FrameView& v, int x, int y);
  // The frame again off-screen at `shot_scale` times the logical size:
  // raw, that many pixels; otherwise reduced to the logical size. The
  // image layer is sampled as drawn on screen. The canvas's frame stays.
  Surface screenshot(const FrameView& v, int shot_scale, bool raw);

  bool ready() const noexcept { return _ready; }
  // Empties the mesh list, releasing the vertex arrays (context current).
  void clear_meshes() noexcept;

  // Drawn into the opaque layer; the GUI thread appends, frames upload.
  // A list: vertex arrays do not move.
  std::list<Mesh> meshes;
  bool meshes_changed = false;
  int scale = 1;
  int width = 0, height = 0;              // logical
  int alloc_width = 0, alloc_height = 0;  // device
  GLint max_texture_size = 0;             // the context's limit, from init
  bool image_ready = false;               // the 3-D texture holds a cube
  // Rays step over blocks of the image that cannot change their pixel;
  // off takes every sample (the same picture, for comparisons).
  bool skip_blocks = true;

 private:
  template <std::size_t N>
  void locate(const gl::Program<F>& p, const char* const (&names)[N], std::array<GLint, N>& out);
  void build(gl::Program<F>& p, const char* vs, const char* gs, const char* fs, const char* defines);
  void set_recon_uniforms(const std::array<GLint, 5>& loc, const FrameView& v, const mat4<float>& proj, bool pick);
  void draw_recon(const std::array<GLint, 5>& vert_loc, const std::array<GLint, 5>& edge_loc,
                  gl::Program<F>& vert, gl::Program<F>& edge, const FrameView& v, const mat4<float>& proj, bool pick);
  void edges_pass(const FrameView& v);
  void opaque_pass(const FrameView& v);
  void draw_meshes(const FrameView& v);
  void volume_pass(const FrameView& v);
  void compose(GLint target, const FrameView& v);

  bool _ready = false;
  // Layers known to hold nothing since their last clear: frames without
  // meshes or an image neither clear them again nor merge them in.
  bool _opaque_clear = false, _volume_clear = false;
  // What the volume layer holds, when it holds an image.
  struct VolumeKey {
    mat4<float> tex;
    std::array<float, 2> xfunc;
    float zstep;
    int width, height;
    std::uint64_t cube;
    bool skip;
    bool operator==(const VolumeKey&) const = default;
  };
  std::optional<VolumeKey> _volume_drawn;
  std::uint64_t _cube_generation = 0;
  gl::VertexArray<F> _vao_quad;
  gl::VertexArrayElem<F> _vao_points;
  std::size_t _uploaded = 0;
  gl::Program<F> _prog_edge, _prog_vert, _prog_edge_pick, _prog_vert_pick, _prog_volume, _prog_mesh, _prog_sort;
  // pos_offset, colors[0] (edge_id when picking), mProj, thickness, mView
  std::array<GLint, 5> _loc_edge{}, _loc_vert{}, _loc_edge_pick{}, _loc_vert_pick{};
  std::array<GLint, 8> _loc_volume{};
  std::array<GLint, 4> _loc_mesh{};
  std::array<GLint, 8> _loc_sort{};
  GLuint _tex3d = 0;
  // The image's block maxima (volume-blocks.hh), blocks of BLOCK_EDGE
  // texels: the volume pass steps over blocks that cannot change a pixel.
  GLuint _tex3d_blocks = 0;
  std::array<std::uint32_t, 3> _texels{};  // the image texture's size
  std::array<std::uint32_t, 4> _blocks{};  // blocks per axis, edge; edge 0: none
  gl::Framebuffer<F> _fb_edges, _fb_opaque, _fb_volume;
  gl::PickFramebuffer<F> _fb_pick;
  // Screenshot layers, made by the first screenshot.
  gl::Framebuffer<F> _shot_opaque, _shot_edges, _shot_compose, _shot_reduce;
  std::array<int, 2> _shot_alloc{};
  bool _shot_ready = false;
  void sort_pass(const FrameView& v, int volume_scale, GLuint edges_depth, GLuint edges_color, GLuint opaque_depth,
                 GLuint opaque_color);
};

}  // namespace tulk::show
