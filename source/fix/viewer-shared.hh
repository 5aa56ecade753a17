// tulk::fix::ViewerShared<Funcs>: the GL objects the canvas's views share,
// over a GL function provider (fix/gl-provider.hh): the fixed geometry
// (the viewport quad, the mark shapes, a unit circle) and the 3-D textures
// of the image cubes.
//
//   auto shared = std::make_shared<ViewerShared<F>>();   // with the session
//   shared->initialize();                // in each user's GL set-up
//   int t = shared->getTexture(cube);    // a texture of the cube's voxels
//   t = shared->replaceTexture(t, next); // the view's next cube
//   shared->release_texture(t);          // its last user deletes it
//   shared->deinitialize();              // in each user's GL teardown
//
// Geometry: 132 vertices of three floats (z = 0) in one buffer, attribute
// 0 of the vertex array: 0-3 the quad (triangle strip), 4-59 the mark
// segments in pairs, 60-99 zeros, 100-131 the unit circle.
// Textures: a table of records {texture, use count, next free}; record 0 is
// a sentinel heading the free list, so index 0 means "no texture". A cube
// becomes a GL_TEXTURE_3D of red texels taken straight from its voxels,
// its padded rows included (the texture's width is the row stride in
// voxels); u8, u16 and f32 cubes only, other types get a record without a
// texture. A view's
// next cube of the same type and size is written into the storage of the
// texture it replaces when no other view uses that one: re-specifying a
// texture allocates and clears its storage, which costs several times the
// copy of the voxels.
//
// Ownership: the names are made by initialize/getTexture and deleted by
// release_texture/deinitialize with the context current; the use count of
// initialisations decides when the geometry goes. The destructor never
// calls GL; it prints "shared geometry not deleted" and "cube tex not
// deleted" (debug lines) for names still held.
// Errors: initialize throws std::runtime_error "failed to initialize
// opengl functions"; GL errors are only reported ("shared geometry",
// "update tex").
// Threads: the thread whose GL context is current.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "corelib/cube.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/gl-error.hh"
#include "fix/gl-provider.hh"

namespace tulk::fix {

struct CubeTexture {
  GLuint tex = 0;
  std::uint32_t uses = 0;
  std::uint32_t next = 0;  // free: the next free record; in the sentinel the head
  // The texture's layout, so a cube of the same one can reuse its storage.
  cube_type type = cube_type::unknown;
  std::array<GLsizei, 3> size{};
};

namespace viewer_shared_PRIV {

using point = std::array<float, 3>;
inline constexpr std::size_t vertex_count = 132;

// The mark segments, vertices 4-59 in pairs.
inline constexpr std::array<std::array<float, 4>, 28> mark_segments{{
    {1, 0, 0, 1},          {-1, 0, 1, 0},         {0, 1, 0, -1},         {-1, 0, -0.4f, 0},
    {1, 0, 0.4f, 0},       {0, -1, 0, -0.4f},     {0, 1, 0, 0.4f},       {-0.8f, 1, 0.8f, -1},
    {-1, -1, 1, 1},        {-0.8f, 1, 0, 0},      {-1, -1, 1, 1},        {-1, -1, 1, 1},
    {-0.8f, 1, 1, 1},      {0.8f, -1, -1, -1},    {-1, 1, -1, -1},       {1, -1, 1, 1},
    {-1.5f, 1, -1, -1},    {1.5f, -1, 1, 1},      {-0.707f, -0.707f, 0.707f, 0.707f},
    {-0.707f, 0.707f, 0.707f, -0.707f},           {-1, -0.707f, -1, -1}, {-0.707f, -1, -1, -1},
    {-1, 0.707f, -1, 1},   {-0.707f, 1, -1, 1},   {1, -0.707f, 1, -1},   {0.707f, -1, 1, -1},
    {1, 0.707f, 1, 1},     {0.707f, 1, 1, 1},
}};

inline std::vector<point> geometry() {
  std::vector<point> v(vertex_count, point{0, 0, 0});
  v[0] = {-1, 1, 0};
  v[1] = {-1, -1, 0};
  v[2] = {1, 1, 0};
  v[3] = {1, -1, 0};
  for (std::size_t i = 0; i < mark_segments.size(); ++i) {
    const auto& s = mark_segments[i];
    v[4 + 2 * i] = {s[0], s[1], 0};
    v[5 + 2 * i] = {s[2], s[3], 0};
  }
  for (int k = 0; k < 32; ++k) {
    const double a = k * std::numbers::pi / 16;
    v[100 + static_cast<std::size_t>(k)] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0};
  }
  return v;
}

}  // namespace viewer_shared_PRIV

template <gl::function_provider Funcs>
class ViewerShared : protected Funcs {
 public:
  ViewerShared() : _textures(1) {}
  ViewerShared(const ViewerShared&) = delete;
  ViewerShared& operator=(const ViewerShared&) = delete;
  ~ViewerShared() {
    if (_vbo || _vao) print("shared geometry not deleted");
    for (std::size_t i = 1; i < _textures.size(); ++i)
      if (_textures[i].tex) print("cube tex not deleted");
  }

  // The geometry on the first call; later calls only count.
  void initialize() {
    gl::init_functions<Funcs>(*this);
    if (_users++ > 0) return;
    const auto v = viewer_shared_PRIV::geometry();
    this->glGenBuffers(1, &_vbo);
    this->glBindBuffer(GL_ARRAY_BUFFER, _vbo);
    this->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(v.size() * sizeof(v[0])), v.data(), GL_STATIC_DRAW);
    this->glGenVertexArrays(1, &_vao);
    this->glBindVertexArray(_vao);
    this->glEnableVertexAttribArray(0);
    this->glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
    gl::check_error(this->glGetError(), "shared geometry");
  }

  // One user's teardown; the last deletes the geometry and every texture.
  void deinitialize() noexcept {
    if (_users == 0) return;
    if (--_users > 0) return;
    if (_vbo) this->glDeleteBuffers(1, &_vbo);
    if (_vao) this->glDeleteVertexArrays(1, &_vao);
    _vbo = _vao = 0;
    for (std::size_t i = 1; i < _textures.size(); ++i)
      if (_textures[i].tex) this->glDeleteTextures(1, &_textures[i].tex);
    _textures.assign(1, CubeTexture{});
  }

  // A record whose texture holds the cube's voxels; left bound on texture
  // unit 1, where the volume program samples.
  int getTexture(const cube& c) {
    TULK_INVARIANT(_users > 0 && c);
    const std::uint32_t i = take_record();
    const auto type = c.type();
    const auto size = texture_size(c);
    print("update tex ", static_cast<unsigned>(type), " ", size[0], " ", size[1], " ", size[2]);
    const auto [internal, texel] = texel_format(type);
    if (internal) {
      auto& rec = _textures[i];
      rec.type = type;
      rec.size = size;
      this->glGenTextures(1, &rec.tex);
      this->glActiveTexture(GL_TEXTURE1);
      this->glBindTexture(GL_TEXTURE_3D, rec.tex);
      this->glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      this->glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      this->glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      this->glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      this->glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
      this->glTexImage3D(GL_TEXTURE_3D, 0, internal, size[0], size[1], size[2], 0, GL_RED, texel, c.data());
      gl::check_error(this->glGetError(), "update tex");
    }
    ++_textures[i].uses;
    return static_cast<int>(i);
  }

  // The record for a view's next cube in place of its current one (0:
  // none): the same record with the voxels written into its texture when
  // only this view uses it and the layout matches, else a new record and
  // the old one released.
  int replaceTexture(int index, const cube& c) {
    TULK_INVARIANT(_users > 0 && c);
    if (index > 0 && static_cast<std::size_t>(index) < _textures.size()) {
      auto& rec = _textures[static_cast<std::size_t>(index)];
      const auto [internal, texel] = texel_format(c.type());
      if (rec.uses == 1 && rec.tex && internal && rec.type == c.type() && rec.size == texture_size(c)) {
        print("reuse tex ", rec.tex);
        this->glActiveTexture(GL_TEXTURE1);
        this->glBindTexture(GL_TEXTURE_3D, rec.tex);
        this->glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, rec.size[0], rec.size[1], rec.size[2], GL_RED, texel,
                              c.data());
        gl::check_error(this->glGetError(), "update tex");
        return index;
      }
    }
    release_texture(index);
    return getTexture(c);
  }

  // Drops one use of a record; the last deletes its texture.
  void release_texture(int index) noexcept {
    if (index <= 0 || static_cast<std::size_t>(index) >= _textures.size()) return;
    auto& rec = _textures[static_cast<std::size_t>(index)];
    if (rec.uses == 0 || --rec.uses > 0) return;
    if (rec.tex) this->glDeleteTextures(1, &rec.tex);
    rec.tex = 0;
    rec.next = _textures[0].next;
    _textures[0].next = static_cast<std::uint32_t>(index);
  }

  GLuint geometry_buffer() const noexcept { return _vbo; }
  GLuint geometry_vao() const noexcept { return _vao; }
  int users() const noexcept { return _users; }
  const std::vector<CubeTexture>& textures() const noexcept { return _textures; }

 private:
  // The padded row length in voxels, the height and the depth.
  static std::array<GLsizei, 3> texture_size(const cube& c) {
    const auto sizes = c.sizes();
    return {static_cast<GLsizei>(c.ystride() / cube_type_bytes(c.type())), static_cast<GLsizei>(sizes[1]),
            static_cast<GLsizei>(sizes[2])};
  }
  // The internal format and texel type of a voxel type; 0 for none.
  static std::pair<GLint, GLenum> texel_format(cube_type t) {
    switch (t) {
      case cube_type::u8: return {GL_R8, GL_UNSIGNED_BYTE};
      case cube_type::u16: return {GL_R16, GL_UNSIGNED_SHORT};
      case cube_type::f32: return {GL_R32F, GL_FLOAT};
      default: return {0, 0};
    }
  }

  std::uint32_t take_record() {
    if (const auto head = _textures[0].next) {
      _textures[0].next = _textures[head].next;
      _textures[head] = CubeTexture{};
      return head;
    }
    _textures.push_back(CubeTexture{});
    return static_cast<std::uint32_t>(_textures.size() - 1);
  }

  GLuint _vbo = 0;
  int _users = 0;
  std::vector<CubeTexture> _textures;
  GLuint _vao = 0;
};

}  // namespace tulk::fix
