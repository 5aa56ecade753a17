// tulk::gl::Shader and tulk::gl::Program: one GL shader or program object
// each, over a GL function provider (fix/gl-provider.hh).
//
//   Shader<F> vs, fs;
//   vs.create(resources, GL_VERTEX_SHADER, "/glsl/edge.vert", "#define PICK_MODE");
//   fs.create(resources, GL_FRAGMENT_SHADER, "/glsl/edge.frag", {});
//   Program<F> prog;
//   prog.create({vs.name(), fs.name()});
//   vs.destroy(); fs.destroy();
//
// Shader::create takes its source from `res.load(path)`, any byte array with
// data() and size() (empty when the source is missing), and compiles it in
// the pieces of shader_pieces (fix/gl-shader-source.hh).
//
// Ownership: the object holds one name (0: none). Only create makes it and
// only destroy deletes it, both with the context current; the destructor
// never calls GL and prints "shader not deleted" / "prog not deleted"
// (debug lines) for a name still held. create may run again after destroy.
//
// Errors: create throws std::runtime_error: "failed to initialize opengl
// functions", the path of a missing source, the compile or link log (also
// printed as "vshader: <log>" / "prog: <log>"), "err compile" (a GL error
// after compiling) or "err get prog status". A name made before the
// failure stays held for destroy.
//
// Threads: the thread whose GL context is current.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/gl-provider.hh"
#include "fix/gl-shader-source.hh"

namespace tulk::gl {

namespace shader_PRIV {
// GL's info logs are read into 512 bytes, the last one always the end.
inline constexpr GLsizei log_size = 512;

template <class Read>
std::string read_log(Read&& read) {
  std::array<GLchar, log_size> log{};
  read(log_size, log.data());
  log[log_size - 1] = 0;
  return std::string(log.data());
}
}  // namespace shader_PRIV

template <function_provider Funcs>
class Shader : protected Funcs {
 public:
  Shader() = default;
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;
  ~Shader() {
    if (_name) print("shader not deleted");
  }

  GLuint name() const noexcept { return _name; }

  template <class Resources>
  void create(Resources res, GLenum type, const char* path, std::string_view defines) {
    TULK_INVARIANT(_name == 0);
    init_functions<Funcs>(*this);
    _name = this->glCreateShader(type);
    const auto src = res.load(path);
    if (src.size() == 0) throw std::runtime_error(path);
    compile(std::string_view(src.data(), static_cast<std::size_t>(src.size())), defines);
  }

  void destroy() noexcept {
    if (!_name) return;
    this->glDeleteShader(_name);
    _name = 0;
  }

 private:
  void compile(std::string_view source, std::string_view defines) {
    const auto pieces = shader_pieces(source, defines);
    std::vector<const GLchar*> texts;
    std::vector<GLint> lengths;
    for (auto piece : pieces) {
      texts.push_back(piece.data());
      lengths.push_back(static_cast<GLint>(piece.size()));
    }
    this->glShaderSource(_name, static_cast<GLsizei>(pieces.size()), texts.data(), lengths.data());
    this->glCompileShader(_name);
    GLint status = 0;
    this->glGetShaderiv(_name, GL_COMPILE_STATUS, &status);
    if (status != 1) {
      auto log = shader_PRIV::read_log(
          [this](GLsizei size, GLchar* buf) { this->glGetShaderInfoLog(_name, size, nullptr, buf); });
      print("vshader: ", log);
      throw std::runtime_error(log);
    }
    if (this->glGetError() != 0) throw std::runtime_error("err compile");
  }

  GLuint _name = 0;
};

template <function_provider Funcs>
class Program : protected Funcs {
 public:
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (_name) print("prog not deleted");
  }

  GLuint name() const noexcept { return _name; }

  // Links compiled shaders, given by name, into a new program; on success
  // the shaders are detached again (the caller deletes them).
  void create(std::initializer_list<GLuint> shaders) {
    TULK_INVARIANT(_name == 0);
    init_functions<Funcs>(*this);
    _name = this->glCreateProgram();
    for (auto s : shaders) this->glAttachShader(_name, s);
    this->glLinkProgram(_name);
    GLint status = 0;
    this->glGetProgramiv(_name, GL_LINK_STATUS, &status);
    if (this->glGetError() != 0) throw std::runtime_error("err get prog status");
    if (status == 1) {
      for (auto s : shaders) this->glDetachShader(_name, s);
      return;
    }
    auto log = shader_PRIV::read_log(
        [this](GLsizei size, GLchar* buf) { this->glGetProgramInfoLog(_name, size, nullptr, buf); });
    print("prog: ", log);
    throw std::runtime_error(log);
  }

  void destroy() noexcept {
    if (!_name) return;
    this->glDeleteProgram(_name);
    _name = 0;
  }

 private:
  GLuint _name = 0;
};

}  // namespace tulk::gl
