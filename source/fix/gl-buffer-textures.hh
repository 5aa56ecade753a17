// tulk::gl::BufferTextures: buffer textures over buffer objects, one per
// buffer, made on first use, over a GL function provider. They let a
// vertex shader read a vertex buffer or an index list by number
// (texelFetch), where a geometry stage would otherwise assemble the
// primitive.
//
//   BufferTextures<GL> t;
//   t.bind(GL_TEXTURE9, vbo, GL_RGBA32I);   // vbo's texels on unit 9
//   glActiveTexture(GL_TEXTURE0);
//   t.release(vbo);                         // before glDeleteBuffers(vbo)
//   t.destroy_all();                        // in the GL teardown
//
// A texture stays tied to its buffer object, also after the buffer's data
// store is replaced (glBufferData); a buffer name that GL may hand out
// again must be released when its buffer is deleted, or the new buffer
// would meet the old texture.
//
// Ownership: the table owns the texture names; destroy_all deletes them
// with the context current. The destructor never calls GL; it prints
// "buffer textures not deleted" (debug line) when names remain.
// Errors: the first bind throws std::runtime_error "failed to initialize
// opengl functions" when the table cannot be bound; GL errors are only
// reported ("buffer texture").
// Threads: the thread whose GL context is current.
#pragma once

#include <unordered_map>

#include "corelib/print.hh"
#include "fix/gl-error.hh"
#include "fix/gl-provider.hh"

namespace tulk::gl {

template <function_provider Funcs>
class BufferTextures : protected Funcs {
 public:
  BufferTextures() = default;
  BufferTextures(const BufferTextures&) = delete;
  BufferTextures& operator=(const BufferTextures&) = delete;
  ~BufferTextures() {
    if (!_textures.empty()) print("buffer textures not deleted");
  }

  // Makes `unit` active and binds buffer's texture (format: its texel
  // format, used when the texture is made) to it.
  void bind(GLenum unit, GLuint buffer, GLenum format) {
    if (!_functions_ready) {
      init_functions<Funcs>(*this);
      _functions_ready = true;
    }
    this->glActiveTexture(unit);
    auto [it, fresh] = _textures.try_emplace(buffer, 0u);
    if (!fresh) {
      this->glBindTexture(GL_TEXTURE_BUFFER, it->second);
      return;
    }
    this->glGenTextures(1, &it->second);
    this->glBindTexture(GL_TEXTURE_BUFFER, it->second);
    this->glTexBuffer(GL_TEXTURE_BUFFER, format, buffer);
    check_error(this->glGetError(), "buffer texture");
  }

  // Deletes buffer's texture, if it has one.
  void release(GLuint buffer) {
    const auto it = _textures.find(buffer);
    if (it == _textures.end()) return;
    this->glDeleteTextures(1, &it->second);
    _textures.erase(it);
  }

  void destroy_all() noexcept {
    for (const auto& [buffer, texture] : _textures) this->glDeleteTextures(1, &texture);
    _textures.clear();
  }

  std::size_t size() const noexcept { return _textures.size(); }

 private:
  std::unordered_map<GLuint, GLuint> _textures;  // buffer -> texture
  bool _functions_ready = false;
};

}  // namespace tulk::gl
