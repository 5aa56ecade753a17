// An offscreen colour target for the viewer's GL tests, and a session's
// frame drawn into it and read back. Needs a current GL 3.3 context (see
// testutil/egl-context.hh); the caller creates and destroys the buffer.
#pragma once

#include "show/renderer.hh"
#include "show/session.hh"

namespace show_test {

struct GlTarget : tulk::gl::GlobalFunctions {
  tulk::gl::Framebuffer<tulk::gl::GlobalFunctions> fb;
  void bind() { glBindFramebuffer(GL_FRAMEBUFFER, fb.name()); }

  // The session's next frame, w x h, as drawn into this target.
  tulk::show::Surface frame(tulk::show::Session& s, int w, int h) {
    bind();
    s.render(nullptr);
    auto out = tulk::show::Surface::sized(w, h);
    bind();
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    out.read_pixels();
    return out;
  }
};

}  // namespace show_test
