// tulk::gl framebuffers over a GL function provider (fix/gl-provider.hh):
//   Framebuffer_base  one framebuffer object and the attaching of textures;
//   Framebuffer       + a depth-stencil (DEPTH24_STENCIL8) and an RGBA8
//                     colour texture, nearest filtering: a drawing layer;
//   PickFramebuffer   + a depth-stencil, an R32UI and an R32I texture, the
//                     two id targets of picking (no filtering set).
// attach() leaves the framebuffer bound.
//
// Ownership: names (0: none) are made only by create and deleted only by
// destroy, both with the context current. The destructors never call GL;
// they print "fbo.tex not deleted" for each texture still held and "fbo not
// deleted" for the framebuffer (debug lines). destroy of an object that
// holds nothing makes no GL call, so it is safe before create ever ran.
//
// Errors: create throws std::runtime_error "failed to initialize opengl
// functions" or "err check fbo <status>" (an incomplete framebuffer); the
// names made before stay held for destroy. GL errors while specifying the
// textures are only reported (check_error: "err tex2d depth", "err tex2d
// col", "err tex2d name"), as is one after destroy ("destroy fbo").
//
// Threads: the thread whose GL context is current.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/gl-error.hh"
#include "fix/gl-provider.hh"

namespace tulk::gl {

template <function_provider Funcs>
class Framebuffer_base : protected Funcs {
 public:
  Framebuffer_base() = default;
  Framebuffer_base(const Framebuffer_base&) = delete;
  Framebuffer_base& operator=(const Framebuffer_base&) = delete;
  ~Framebuffer_base() {
    if (_fbo) print("fbo not deleted");
  }

  GLuint name() const noexcept { return _fbo; }

  // tex[0] becomes the depth-stencil attachment, tex[1..N-1] the colour
  // attachments 0..N-2, which are also the draw buffers.
  template <std::size_t N>
  void attach(const std::array<GLuint, N>& tex, GLenum target) {
    static_assert(N >= 2 && N <= 9);
    this->glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
    this->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, target, tex[0], 0);
    std::array<GLenum, N - 1> bufs{};
    for (std::size_t i = 1; i < N; ++i) {
      bufs[i - 1] = static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + (i - 1));
      this->glFramebufferTexture2D(GL_FRAMEBUFFER, bufs[i - 1], target, tex[i], 0);
    }
    this->glDrawBuffers(static_cast<GLsizei>(N - 1), bufs.data());
    auto status = this->glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) throw std::runtime_error("err check fbo " + std::to_string(status));
  }

 protected:
  // The start of every create: the function table, then the framebuffer.
  void gen_framebuffer() {
    TULK_INVARIANT(_fbo == 0);
    init_functions<Funcs>(*this);
    this->glGenFramebuffers(1, &_fbo);
  }

  // Binds `tex` and gives it nearest filtering.
  void bind_nearest(GLuint tex) {
    this->glBindTexture(GL_TEXTURE_2D, tex);
    this->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    this->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  }
  // (Re)specifies the bound texture empty, in one of the layouts used here.
  void image_depth_stencil(int w, int h) {
    this->glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, w, h, 0, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, nullptr);
  }
  void image_color(int w, int h) {
    this->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }

  template <std::size_t N>
  void destroy_all(std::array<GLuint, N>& tex) noexcept {
    const bool held = _fbo != 0 || std::any_of(tex.begin(), tex.end(), [](GLuint t) { return t != 0; });
    if (!held) return;
    this->glDeleteTextures(static_cast<GLsizei>(N), tex.data());
    tex.fill(0);
    if (_fbo) this->glDeleteFramebuffers(1, &_fbo);
    _fbo = 0;
    check_error(this->glGetError(), "destroy fbo");
  }

  template <std::size_t N>
  static void report_leftovers(const std::array<GLuint, N>& tex) {
    for (auto t : tex)
      if (t) print("fbo.tex not deleted");
  }

 private:
  GLuint _fbo = 0;
};

template <function_provider Funcs>
class Framebuffer : public Framebuffer_base<Funcs> {
 public:
  Framebuffer() = default;
  ~Framebuffer() { this->report_leftovers(_tex); }

  // [0] depth-stencil, [1] colour.
  const std::array<GLuint, 2>& textures() const noexcept { return _tex; }
  GLuint depth_texture() const noexcept { return _tex[0]; }
  GLuint color_texture() const noexcept { return _tex[1]; }

  void create(int w, int h) {
    this->gen_framebuffer();
    this->glGenTextures(2, _tex.data());
    this->bind_nearest(_tex[0]);
    this->image_depth_stencil(w, h);
    check_error(this->glGetError(), "err tex2d depth");
    this->bind_nearest(_tex[1]);
    this->image_color(w, h);
    check_error(this->glGetError(), "err tex2d col");
    this->attach(_tex, GL_TEXTURE_2D);
  }

  // Re-specifies both textures at a new size, keeping their names and
  // filters; the caller checks the GL error.
  void resize(int w, int h) {
    this->glBindTexture(GL_TEXTURE_2D, _tex[0]);
    this->image_depth_stencil(w, h);
    this->glBindTexture(GL_TEXTURE_2D, _tex[1]);
    this->image_color(w, h);
  }

  void destroy() noexcept { this->destroy_all(_tex); }

 private:
  std::array<GLuint, 2> _tex{};
};

template <function_provider Funcs>
class PickFramebuffer : public Framebuffer_base<Funcs> {
 public:
  PickFramebuffer() = default;
  ~PickFramebuffer() { this->report_leftovers(_tex); }

  // [0] depth-stencil, [1] unsigned id (R32UI), [2] signed id (R32I).
  const std::array<GLuint, 3>& textures() const noexcept { return _tex; }

  void create(int w, int h) {
    this->gen_framebuffer();
    this->glGenTextures(3, _tex.data());
    this->bind_nearest(_tex[0]);
    this->image_depth_stencil(w, h);
    check_error(this->glGetError(), "err tex2d depth");
    this->glBindTexture(GL_TEXTURE_2D, _tex[1]);
    this->glTexImage2D(GL_TEXTURE_2D, 0, GL_R32UI, w, h, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    check_error(this->glGetError(), "err tex2d name");
    this->glBindTexture(GL_TEXTURE_2D, _tex[2]);
    this->glTexImage2D(GL_TEXTURE_2D, 0, GL_R32I, w, h, 0, GL_RED_INTEGER, GL_INT, nullptr);
    check_error(this->glGetError(), "err tex2d name");
    this->attach(_tex, GL_TEXTURE_2D);
  }

  void destroy() noexcept { this->destroy_all(_tex); }

 private:
  std::array<GLuint, 3> _tex{};
};

}  // namespace tulk::gl
