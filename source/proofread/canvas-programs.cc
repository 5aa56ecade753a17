// The canvas's shader programs: built once per canvas from the resource
// bundle, sources compiled as stored.
#include <QOpenGLShader>
#include <QString>

#include <chrono>
#include <stdexcept>

#include "corelib/print.hh"
#include "proofread/canvas-priv.hh"

namespace tulk::proofread {

// Rows are in build order, not slot order; each names its own slot, so rows may be moved freely.
// The row count is fixed in the type here and in the header, and a new program also needs a slot
// below PROG_SLOTS.
const std::array<shader_src, 7> shaderSrcs{{
    {PROG_VOLUME, ":/glsl/volume.vert", nullptr, ":/glsl/volume.frag"},
    {PROG_EDGE, ":/glsl/edge.pr.vert", ":/glsl/edge.pr.geom", ":/glsl/edge.pr.frag"},
    {PROG_LINE2, ":/glsl/line2.vert", ":/glsl/line2.geom", ":/glsl/line2.frag"},
    {PROG_MESH, ":/glsl/mesh.vert", nullptr, ":/glsl/mesh.frag"},
    {PROG_MARK, ":/glsl/mark.vert", ":/glsl/mark.geom", ":/glsl/mark.frag"},
    {PROG_VERT, ":/glsl/vert.vert", nullptr, ":/glsl/vert.frag"},
    {PROG_SORT, ":/glsl/sort.vert", nullptr, ":/glsl/sort.pr.frag"},
}};

// Needs the context current. The first program that fails to compile or link throws and ends the
// loop, with the driver's log in the message.
void Canvas::PRIV::buildPrograms() {
  for (const shader_src& src : shaderSrcs) {
    const auto start = std::chrono::steady_clock::now();
    print(src.vert, " ", src.frag);
    // The program is stored before it is compiled, so it already has an owner if a step below
    // throws.
    auto& slot = _shared->programs[src.index];
    slot = std::make_unique<QOpenGLShaderProgram>();
    QOpenGLShaderProgram& prog = *slot;
    if (!prog.create()) throw std::runtime_error("Failed to create shader program");
    if (!prog.addShaderFromSourceFile(QOpenGLShader::Vertex, QString::fromLatin1(src.vert)))
      report("Failed to compile vertex shader: ", prog.log().toStdString());
    if (!prog.addShaderFromSourceFile(QOpenGLShader::Fragment, QString::fromLatin1(src.frag)))
      report("Failed to compile fragment shader: ", prog.log().toStdString());
    // The null test comes first, so programs without a geometry stage skip this step.
    if (src.geom && !prog.addShaderFromSourceFile(QOpenGLShader::Geometry, QString::fromLatin1(src.geom)))
      report("Failed to compile geom shader: ", prog.log().toStdString());
    // Linking must follow the compiling of all stages, as it joins whatever has been added so far.
    if (!prog.link()) report("Failed to link shaders: ", prog.log().toStdString());
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    print("   ", us.count());
  }

  // The compositing program reads the layers' textures where they stay
  // bound; the volume program its 3-D texture on unit 1.
  QOpenGLShaderProgram& sort = *_shared->programs[PROG_SORT];
  // Uniforms are set on the bound program, so binding has to come first.
  sort.bind();
  _check();
  // The values are texture unit numbers, not texture names: 8 means GL_TEXTURE8. They stay with
  // the program until it is linked again, so setting them once is enough, but the textures must be
  // bound to the same units.
  sort.setUniformValue("tex_edges_depth", 8);
  sort.setUniformValue("tex_edges_color", 11);
  sort.setUniformValue("tex_opaque_depth", 12);
  sort.setUniformValue("tex_opaque_color", 13);
  sort.setUniformValue("tex_volume0_depth", 2);
  sort.setUniformValue("tex_volume0_color", 3);
  _check();
  QOpenGLShaderProgram& volume = *_shared->programs[PROG_VOLUME];
  // This program is still bound when the function returns.
  volume.bind();
  _check();
  volume.setUniformValue("tex3d_cube", 1);
  _check();
}

}  // namespace tulk::proofread
