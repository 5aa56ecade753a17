// Canvas::PRIV: construction, GL set-up and release, path buffers,
// render-target sizes and the view matrices.
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QVector3D>

#include <string>

#include "corelib/print.hh"
#include "proofread/canvas-priv.hh"
#include "proofread/render-target-size.hh"

namespace tulk::proofread {

Canvas::PRIV::PRIV(Canvas& canvas)
    : _canvas(canvas), _shared(std::make_unique<SharedResources>()), _colors(make_colors()) {}

// GL objects are gone by now: the canvas releases them with its context.
Canvas::PRIV::~PRIV() = default;

// The fallback functions serve only to name the version the driver offers; report then throws, so
// nothing after this call runs without the 3.3 functions.
void Canvas::PRIV::initFunctions() {
  if (_funcs.initializeOpenGLFunctions()) return;
  QOpenGLFunctions* basic = QOpenGLContext::currentContext()->functions();
  const auto* version = reinterpret_cast<const char*>(basic->glGetString(GL_VERSION));
  report("OpenGL 3.3 Core not available. (", version ? version : "", ")");
}

// Sizes must be known before the targets are allocated, and the functions resolved before any GL
// call. Programs and fixed shapes are built only while init_count is 0.
void Canvas::PRIV::initializeGL() {
  initFunctions();
  // Set before any object is made, because release does nothing while this is false and would
  // leave the objects of a half-finished set-up behind.
  _gl_ready = true;
  if (_shared->init_count == 0) {
    buildPrograms();
    createGeometry();
  }
  ++_shared->init_count;

  _dpr = _canvas.devicePixelRatio();
  _width = _canvas.width();
  _height = _canvas.height();
  computeTargetSizes();
  _fb_alloc_width = render_target_alloc(_fb_width);
  _fb_alloc_height = render_target_alloc(_fb_height);
  for (RenderTarget* t : {&fbo_opaque, &fbo_edges, &fbo_cubes, &fbo_scale})
    t->create(_fb_alloc_width, _fb_alloc_height, _check);
  print("sizeof OpenGLFunctions: ", sizeof(_funcs));

  _funcs.glClearColor(0, 0, 0, 1);
  _check();
  _funcs.glClearDepth(1.0);
  _check();
  _funcs.glEnable(GL_DEPTH_TEST);
  _check();
  _funcs.glEnable(GL_BLEND);
  _check();
  // Alpha gets its own factors so that coverage adds up: 0.5 over 0.5 gives 0.75, where
  // GL_SRC_ALPHA for both would give 0.5.
  _funcs.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  _check();

  _pbi_box = createPbi();
  _pbi_path = createPbi();
  // Creating the path buffer left that one bound, so the box's buffer must be bound again before
  // it gets its storage.
  _funcs.glBindBuffer(GL_ARRAY_BUFFER, _pbis[static_cast<std::size_t>(_pbi_box)].vbo);
  _check();
  // The close-up box's 12 edges and room to spare, in node points.
  _funcs.glBufferData(GL_ARRAY_BUFFER, 218 * 16, nullptr, GL_STATIC_DRAW);
  _check();
}

void Canvas::PRIV::createGeometry() {
  const static_vertices v = make_static_vertices();
  _funcs.glGenBuffers(1, &_shared->vbo);
  _check();
  _funcs.glBindBuffer(GL_ARRAY_BUFFER, _shared->vbo);
  _check();
  _funcs.glBufferData(GL_ARRAY_BUFFER, sizeof(v), v.data(), GL_STATIC_DRAW);
  _check();
  _funcs.glGenVertexArrays(1, &_shared->vao);
  _check();
  // The attribute set-up below is recorded in this array, together with the buffer bound at that
  // moment, so both must be bound first.
  _funcs.glBindVertexArray(_shared->vao);
  _check();
  _funcs.glEnableVertexAttribArray(0);
  _check();
  _funcs.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
  _check();
}

// Takes the most recently freed record if there is one: after freeing 3 and then 5, the next calls
// return 5 and 3. Head 0 means the list is empty. A reused record keeps its attribute set-up and
// is not bound here, while a new one is left bound, so callers should bind what they need.
int Canvas::PRIV::createPbi() {
  if (const std::uint32_t head = _pbis[0].next_free; head != 0) {
    _pbis[0].next_free = _pbis[head].next_free;
    _pbis[head].next_free = 0;
    return static_cast<int>(head);
  }
  PathBuffer b;
  _funcs.glGenVertexArrays(1, &b.vao);
  _check();
  _funcs.glBindVertexArray(b.vao);
  _check();
  _funcs.glGenBuffers(1, &b.vbo);
  _check();
  _pbis.push_back(b);  // kept for release even if a call below fails
  _funcs.glBindBuffer(GL_ARRAY_BUFFER, b.vbo);
  _check();
  // A node point: x, y, z fixed point, then the attribute word.
  _funcs.glEnableVertexAttribArray(0);
  _check();
  // The integer form hands coordinates to the shader unchanged; conversion to float would lose low
  // bits beyond 24.
  _funcs.glVertexAttribIPointer(0, 3, GL_INT, 16, nullptr);
  _check();
  _funcs.glEnableVertexAttribArray(1);
  _check();
  _funcs.glVertexAttribIPointer(1, 1, GL_UNSIGNED_INT, 16, reinterpret_cast<const void*>(std::uintptr_t{12}));
  _check();
  return static_cast<int>(_pbis.size() - 1);
}

// Makes no GL call, so it needs no context. Index 0 and indices out of range are ignored. A record
// must be put back only once: a second call in a row would link it to itself, and createPbi would
// hand it out again and again.
void Canvas::PRIV::freePbi(int index) noexcept {
  const auto i = static_cast<std::size_t>(index);
  if (index <= 0 || i >= _pbis.size()) return;
  _pbis[i].next_free = _pbis[0].next_free;
  _pbis[0].next_free = static_cast<std::uint32_t>(index);
}

void Canvas::PRIV::computeTargetSizes() {
  _fb_width = render_target_size(_width, _dpr, _canvas._scale_factor);
  _fb_height = render_target_size(_height, _dpr, _canvas._scale_factor);
}

// Works from _width, _height and _dpr, which must be up to date. The used size changes on each
// call, but the textures are replaced only when either side no longer fits its allocation.
void Canvas::PRIV::resizeFrameBuffers() {
  computeTargetSizes();
  if (render_target_fits(_fb_width, _fb_alloc_width) && render_target_fits(_fb_height, _fb_alloc_height)) return;
  _fb_alloc_width = render_target_alloc(_fb_width);
  _fb_alloc_height = render_target_alloc(_fb_height);
  for (RenderTarget* t : {&fbo_scale, &fbo_opaque, &fbo_edges, &fbo_cubes})
    t->resize(_fb_alloc_width, _fb_alloc_height, _check);
}

// Places the eye 2 * z from the origin and keeps a slab z deep around it, taking directions 3 to 5
// as a unit vector and 0 to 2 as up. The target size must be computed first, since it sets the
// aspect ratio.
void Canvas::PRIV::updateMVPMatrices() {
  const double z = _canvas._closeup_zoom;
  const auto& d = _canvas._directions;
  // A target without size counts as 1 pixel, so the ratio never divides by zero.
  const double w = _fb_width > 0 ? _fb_width : 1;
  const double h = _fb_height > 0 ? _fb_height : 1;
  Matrices& m = _matrices;
  m.view.setToIdentity();
  m.view.lookAt(QVector3D(static_cast<float>(2 * z * d[3]), static_cast<float>(2 * z * d[4]),
                          static_cast<float>(2 * z * d[5])),
                QVector3D(0, 0, 0), QVector3D(static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])));
  m.view_inv = m.view.inverted();
  m.proj.setToIdentity();
  // For z 10 and a 200 by 100 target, x spans -10 to 10, y spans -5 to 5, and depth runs from 15
  // to 25 with the origin at 20.
  m.proj.ortho(static_cast<float>(-z), static_cast<float>(z), static_cast<float>(-z * h / w),
               static_cast<float>(z * h / w), static_cast<float>(1.5 * z), static_cast<float>(2.5 * z));
  m.proj_inv = m.proj.inverted();
}

void Canvas::PRIV::paintBlank() {
  const int s = _canvas._scale_factor + 1;
  // Target pixels times s give window pixels: 400 with a factor of 1 cover 800.
  _funcs.glViewport(0, 0, _fb_width * s, _fb_height * s);
  _check();
  _funcs.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  _check();
}

// Called when the last use ends, with the context still current. Names are zeroed and the texture
// list is cut back to its head record, so initializeGL can build everything anew.
void Canvas::PRIV::releaseShared() noexcept {
  if (_shared->vbo) _funcs.glDeleteBuffers(1, &_shared->vbo);
  _check();
  if (_shared->vao) _funcs.glDeleteVertexArrays(1, &_shared->vao);
  _check();
  _shared->vbo = _shared->vao = 0;
  for (auto& p : _shared->programs) p.reset();
  for (std::size_t i = 1; i < _shared->cube_textures.size(); ++i) {
    CubeTexture& t = _shared->cube_textures[i];
    if (t.tex) _funcs.glDeleteTextures(1, &t.tex);
    _check();
    t = {};
  }
  _shared->cube_textures.resize(1);
  _shared->cube_textures[0] = {};
}

// Does nothing unless initializeGL got as far as resolving the functions, and a second call
// returns at once.
void Canvas::PRIV::release() noexcept {
  if (!_gl_ready) return;
  // Must come before the first check: this function is noexcept, so an exception from a check
  // would end the program.
  _check.set_quiet(true);
  _funcs.glBindBuffer(GL_ARRAY_BUFFER, 0);
  _check();
  _funcs.glBindVertexArray(0);
  _check();
  // Covers free records as well as used ones, since freed buffers keep their GL names. Record 0
  // owns none.
  for (std::size_t i = 1; i < _pbis.size(); ++i) {
    _funcs.glDeleteBuffers(1, &_pbis[i].vbo);
    _check();
    _funcs.glDeleteVertexArrays(1, &_pbis[i].vao);
    _check();
  }
  _pbis.resize(1);
  // Clears the list head too; otherwise createPbi would follow it to a record that no longer
  // exists.
  _pbis[0] = {};
  _edge_pbis.clear();
  _pbi_box = _pbi_path = 0;
  _cube_tex = 0;
  _funcs.glActiveTexture(GL_TEXTURE0);
  _check();
  _funcs.glBindTexture(GL_TEXTURE_2D, 0);
  _check();
  // The shared objects go only when the count drops to 0; the test for a positive count keeps it
  // from going negative.
  if (_shared->init_count > 0 && --_shared->init_count == 0) releaseShared();
  _funcs.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  _check();
  for (RenderTarget* t : {&fbo_scale, &fbo_cubes, &fbo_edges, &fbo_opaque}) t->release();
  _gl_ready = false;
  _check.set_quiet(false);
}

}  // namespace tulk::proofread
