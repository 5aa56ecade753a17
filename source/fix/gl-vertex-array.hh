// tulk::gl vertex arrays over a GL function provider (fix/gl-provider.hh):
//   VertexArray_base  one vertex array object; gen_objs makes it with its
//                     buffers and declares one attribute per member pointer;
//   VertexArray       + one vertex buffer;
//   VertexArrayElem   + a vertex and an element buffer and an index count.
//
// Attributes: the i-th member pointer given to gen_objs/create is attribute
// location i, stride sizeof(vertex), offset of the member. Integer members
// (int, unsigned and arrays of them, 1 to 4 components) are integer
// attributes (glVertexAttribIPointer, never converted to float); float
// members are float attributes; `packed_normal` is a signed normalized
// 2-10-10-10 normal. The vertex array and its buffers stay bound after
// creation (the element buffer as part of the vertex array).
//
// Ownership: names (0: none) are made only by gen_objs/create and deleted
// only by destroy, both with the context current. Destructors never call
// GL; they print "vao.vbo not deleted" per buffer still held and "vao not
// deleted" for the vertex array (debug lines). destroy of an object that
// holds nothing makes no GL call.
//
// Errors: creation throws std::runtime_error "failed to initialize opengl
// functions"; GL errors are only reported ("err vao", "err vao attribs",
// "destroy vao").
//
// Threads: the thread whose GL context is current.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/gl-error.hh"
#include "fix/gl-provider.hh"

namespace tulk::gl {

// A normal packed as GL_INT_2_10_10_10_REV (x in bits 0-9, ...).
struct packed_normal {
  std::uint32_t bits = 0;
};

namespace vertex_array_PRIV {

template <class T>
struct component {};
template <>
struct component<std::int8_t> {
  static constexpr GLenum type = GL_BYTE;
};
template <>
struct component<std::uint8_t> {
  static constexpr GLenum type = GL_UNSIGNED_BYTE;
};
template <>
struct component<std::int16_t> {
  static constexpr GLenum type = GL_SHORT;
};
template <>
struct component<std::uint16_t> {
  static constexpr GLenum type = GL_UNSIGNED_SHORT;
};
template <>
struct component<std::int32_t> {
  static constexpr GLenum type = GL_INT;
};
template <>
struct component<std::uint32_t> {
  static constexpr GLenum type = GL_UNSIGNED_INT;
};
template <>
struct component<float> {
  static constexpr GLenum type = GL_FLOAT;
};

// How a member of type T is declared: components, component type, and
// whether it stays an integer.
template <class T>
struct attribute {
  using elem = T;
  static constexpr GLint size = 1;
};
template <class T, std::size_t K>
struct attribute<std::array<T, K>> {
  static_assert(K >= 1 && K <= 4);
  using elem = T;
  static constexpr GLint size = static_cast<GLint>(K);
};

template <class V, class M>
GLintptr offset_of(M V::*member) {
  static const V probe{};
  return reinterpret_cast<const char*>(&(probe.*member)) - reinterpret_cast<const char*>(&probe);
}

template <class M>
struct member_traits {};
template <class V, class M>
struct member_traits<M V::*> {
  using vertex = V;
  using type = M;
};

}  // namespace vertex_array_PRIV

template <function_provider Funcs>
class VertexArray_base : protected Funcs {
 public:
  VertexArray_base() = default;
  VertexArray_base(const VertexArray_base&) = delete;
  VertexArray_base& operator=(const VertexArray_base&) = delete;
  ~VertexArray_base() {
    if (_vao) print("vao not deleted");
  }

  GLuint name() const noexcept { return _vao; }

  // Makes the vertex array and N buffers into bufs: bufs[0] is the vertex
  // buffer (GL_ARRAY_BUFFER), bufs[1] an element buffer when N is 2.
  template <std::size_t N, class... Members>
  void gen_objs(std::array<GLuint, N>& bufs, Members... members) {
    static_assert(N == 1 || N == 2);
    TULK_INVARIANT(_vao == 0);
    init_functions<Funcs>(*this);
    this->glGenVertexArrays(1, &_vao);
    this->glBindVertexArray(_vao);
    this->glGenBuffers(static_cast<GLsizei>(N), bufs.data());
    this->glBindBuffer(GL_ARRAY_BUFFER, bufs[0]);
    if constexpr (N == 2) this->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, bufs[1]);
    check_error(this->glGetError(), "err vao");
    GLuint location = 0;
    (declare(location++, members), ...);
    check_error(this->glGetError(), "err vao attribs");
  }

 protected:
  template <std::size_t N>
  void destroy_all(std::array<GLuint, N>& bufs) noexcept {
    const bool held = _vao != 0 || std::any_of(bufs.begin(), bufs.end(), [](GLuint b) { return b != 0; });
    if (!held) return;
    this->glDeleteBuffers(static_cast<GLsizei>(N), bufs.data());
    bufs.fill(0);
    if (_vao) this->glDeleteVertexArrays(1, &_vao);
    _vao = 0;
    check_error(this->glGetError(), "destroy vao");
  }

  template <std::size_t N>
  static void report_leftovers(const std::array<GLuint, N>& bufs) {
    for (auto b : bufs)
      if (b) print("vao.vbo not deleted");
  }

 private:
  template <class Member>
  void declare(GLuint location, Member member) {
    using traits = vertex_array_PRIV::member_traits<Member>;
    using V = typename traits::vertex;
    using M = typename traits::type;
    const auto stride = static_cast<GLsizei>(sizeof(V));
    const auto* offset = reinterpret_cast<const void*>(vertex_array_PRIV::offset_of(member));
    this->glEnableVertexAttribArray(location);
    if constexpr (std::is_same_v<M, packed_normal>) {
      this->glVertexAttribPointer(location, 4, GL_INT_2_10_10_10_REV, GL_TRUE, stride, offset);
    } else {
      using A = vertex_array_PRIV::attribute<M>;
      using E = typename A::elem;
      constexpr GLenum type = vertex_array_PRIV::component<E>::type;
      if constexpr (std::is_integral_v<E>)
        this->glVertexAttribIPointer(location, A::size, type, stride, offset);
      else
        this->glVertexAttribPointer(location, A::size, type, GL_FALSE, stride, offset);
    }
  }

  GLuint _vao = 0;
};

template <function_provider Funcs>
class VertexArray : public VertexArray_base<Funcs> {
 public:
  VertexArray() = default;
  ~VertexArray() { this->report_leftovers(_buf); }

  GLuint buffer() const noexcept { return _buf[0]; }

  template <class... Members>
  void create(Members... members) {
    this->gen_objs(_buf, members...);
  }

  void destroy() noexcept { this->destroy_all(_buf); }

 private:
  std::array<GLuint, 1> _buf{};
};

template <function_provider Funcs>
class VertexArrayElem : public VertexArray_base<Funcs> {
 public:
  VertexArrayElem() = default;
  ~VertexArrayElem() { this->report_leftovers(_bufs); }

  GLuint buffer() const noexcept { return _bufs[0]; }
  GLuint element_buffer() const noexcept { return _bufs[1]; }
  // The number of indices uploaded into the element buffer.
  std::uint32_t count() const noexcept { return _count; }
  void set_count(std::uint32_t n) noexcept { _count = n; }

  template <class... Members>
  void create(Members... members) {
    this->gen_objs(_bufs, members...);
  }

  void destroy() noexcept {
    this->destroy_all(_bufs);
    _count = 0;
  }

 private:
  std::array<GLuint, 2> _bufs{};
  std::uint32_t _count = 0;
};

}  // namespace tulk::gl
