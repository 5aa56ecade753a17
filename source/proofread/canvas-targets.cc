// The canvas's render targets: layouts, creation, resizing, release.
#include <string>

#include "corelib/print.hh"
#include "proofread/canvas-priv.hh"

namespace tulk::proofread {
namespace {

// Depth and stencil share one packed 32-bit texel, 24 bits and 8, so a single texture serves the
// combined attachment point.
constexpr target_texture depth_stencil(GLenum unit, bool nearest = true) {
  return {unit, GL_DEPTH_STENCIL, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, GL_DEPTH_STENCIL_ATTACHMENT, nearest};
}
constexpr target_texture rgba(GLenum unit, GLenum attachment, bool nearest = true) {
  return {unit, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, attachment, nearest};
}
// Pick ids: the programs write uint.
constexpr target_texture pick_id(GLenum unit, GLenum attachment) {
  // An integer internal format must be paired with an integer pixel format, or glTexImage2D fails.
  // Integer textures also cannot be filtered linearly, hence nearest is fixed here.
  return {unit, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, attachment, true};
}

constexpr target_texture opaque_textures[] = {depth_stencil(GL_TEXTURE12), rgba(GL_TEXTURE13, GL_COLOR_ATTACHMENT0)};
constexpr target_texture edges_textures[] = {
    {GL_TEXTURE8, GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_FLOAT, GL_DEPTH_ATTACHMENT, true},
    pick_id(GL_TEXTURE9, GL_COLOR_ATTACHMENT0),
    pick_id(GL_TEXTURE10, GL_COLOR_ATTACHMENT1),
    rgba(GL_TEXTURE11, GL_COLOR_ATTACHMENT2),
};
constexpr target_texture cubes_textures[] = {depth_stencil(GL_TEXTURE2), rgba(GL_TEXTURE3, GL_COLOR_ATTACHMENT0)};
// Both textures name unit 0, so in create the colour texture, coming second, replaces the depth
// texture's binding there. The attachments are unaffected, since they refer to the textures and
// not to units.
constexpr target_texture scale_textures[] = {depth_stencil(GL_TEXTURE0, false),
                                             rgba(GL_TEXTURE0, GL_COLOR_ATTACHMENT0, false)};

constexpr GLenum one_buffer[] = {GL_COLOR_ATTACHMENT0};
// Position in this list is the fragment output number: for the edges target, outputs 0 and 1 write
// the pick ids and output 2 the colour.
constexpr GLenum three_buffers[] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};

}  // namespace

const target_layout opaque_layout{"Failed to create framebuffer fbo_opaque: ", opaque_textures, one_buffer, true};
const target_layout edges_layout{"Failed to create framebuffer fbo_edges ", edges_textures, three_buffers, true};
const target_layout cubes_layout{"Failed to create framebuffer fbo_cubes: ", cubes_textures, one_buffer, true};
const target_layout scale_layout{"Failed to create framebuffer fbo_scale: ", scale_textures, one_buffer, false};

// Binds on whichever texture unit is active, which is why create selects the unit first. The null
// data pointer allocates storage and leaves its contents undefined.
void RenderTarget::specify(const target_texture& t, GLuint tex, int width, int height, const gl_checker& check) {
  _funcs->glBindTexture(GL_TEXTURE_2D, tex);
  check();
  _funcs->glTexImage2D(GL_TEXTURE_2D, 0, t.internal_format, width, height, 0, t.format, t.type, nullptr);
  check();
}

// The framebuffer has to be bound before the loop, because attachments and the draw buffer list
// are stored in the bound framebuffer. It is still bound on return.
void RenderTarget::create(int width, int height, const gl_checker& check) {
  const std::size_t n = _layout.textures.size();
  _funcs->glGenFramebuffers(1, &_fbo);
  check();
  _funcs->glGenTextures(static_cast<GLsizei>(n), _tex.data());
  check();
  _funcs->glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
  check();
  for (std::size_t i = 0; i < n; ++i) {
    const target_texture& t = _layout.textures[i];
    _funcs->glActiveTexture(t.unit);
    check();
    specify(t, _tex[i], width, height, check);
    // The default minifying filter expects mipmaps, and just level 0 is allocated, so a texture
    // that shaders sample needs this setting to be complete.
    if (t.nearest) {
      _funcs->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      check();
      _funcs->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      check();
    }
    _funcs->glFramebufferTexture2D(GL_FRAMEBUFFER, t.attachment, GL_TEXTURE_2D, _tex[i], 0);
    check();
  }
  _funcs->glDrawBuffers(static_cast<GLsizei>(_layout.draw_buffers.size()), _layout.draw_buffers.data());
  check();
  const GLenum status = _funcs->glCheckFramebufferStatus(GL_FRAMEBUFFER);
  check();
  if (status != GL_FRAMEBUFFER_COMPLETE) report(_layout.failure, status);
}

// Gives the same texture names new storage, so the framebuffer's attachments stay valid and need
// not be made again.
void RenderTarget::resize(int width, int height, const gl_checker& check) {
  for (std::size_t i = 0; i < _layout.textures.size(); ++i) specify(_layout.textures[i], _tex[i], width, height, check);
}

void RenderTarget::release() noexcept {
  // An exception leaving this noexcept function would end the program, so the checker is made
  // quiet before the first GL call.
  gl_checker check(*_funcs);
  check.set_quiet(true);
  const std::size_t n = _layout.textures.size();
  if (_layout.unbind_on_release) {
    for (const target_texture& t : _layout.textures) {
      _funcs->glActiveTexture(t.unit);
      check();
      _funcs->glBindTexture(GL_TEXTURE_2D, 0);
      check();
    }
  }
  if (_fbo) {
    _funcs->glDeleteFramebuffers(1, &_fbo);
    check();
  }
  _funcs->glDeleteTextures(static_cast<GLsizei>(n), _tex.data());
  check();
  // Zeroed names make a second release harmless: the framebuffer is skipped and glDeleteTextures
  // ignores zeros.
  _fbo = 0;
  _tex = {};
}

}  // namespace tulk::proofread
