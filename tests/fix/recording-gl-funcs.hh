// A GL function provider for tests without a GL context: every entry point
// appends one line to a process-wide log ("glBindTexture(GL_TEXTURE_2D, 3)",
// "glGenTextures(2) -> 3, 4") and answers with what the test chose: names
// counting up from 1, a queue of glGetError codes (0 once empty), compile,
// link and framebuffer statuses, an info log, uniform locations.
//
//   auto& gl = tulk_test::gl_log();
//   gl.reset();
//   tulk::gl::Framebuffer<tulk_test::RecordingFuncs> fb;
//   fb.create(64, 32);
//   EXPECT_EQ(gl.take(), (std::vector<std::string>{"init", "glGenFramebuffers(1) -> 1", ...}));
//
// Enums print by name where the table below knows them (else as hex; the
// small values 0 and 1 that name several things, e.g. GL_LINES and GL_ONE,
// stay numbers);
// pointers print as "null" or "data". Every RecordingFuncs object writes to
// the one log, as every wrapper carries its own provider object. Not
// thread-safe: one test thread.
#pragma once

#include <GL/gl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tulk_test {

// Holds both directions of the exchange: what the code under test did (calls, shader_sources) and
// what the test wants answered. RecordingFuncs reads the answers at the moment of each call, so a
// test can change one halfway through.
struct gl_record {
  std::vector<std::string> calls;
  // One counter serves textures, buffers, framebuffers, vertex arrays, shaders and programs alike.
  // After shader 1 and program 2 the next texture is 3, so a number in the log points to one
  // object whatever its kind. Deleting does not give a name back.
  GLuint next_name = 1;
  bool init_ok = true;
  // Each glGetError takes one code from the front, so a loop that reads errors until it sees 0
  // comes to an end.
  std::deque<GLenum> errors;
  // Applies to every shader; to fail only the second one, the test has to change it between the
  // two status queries.
  GLint compile_status = 1;
  GLint link_status = 1;
  std::string info_log;
  // The log fills the whole buffer without a terminating byte, as a
  // careless driver might.
  bool info_log_unterminated = false;
  GLenum framebuffer_status = GL_FRAMEBUFFER_COMPLETE;
  // glGetUniformLocation answers -1 for these names, else counts up from 0.
  std::set<std::string> missing_uniforms;
  // Counts across all programs, and asking for the same name twice gives two different locations.
  GLint next_location = 0;
  // The pieces of each glShaderSource call, in call order.
  std::vector<std::vector<std::string>> shader_sources;

  // Puts the counters back to their start as well, so literal names in an expected log do not
  // depend on earlier tests. The object itself stays in place, so a reference from gl_log()
  // remains valid. By contrast, take() empties only calls.
  void reset() { *this = gl_record{}; }
  // The lines logged since the last take.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A static inside an inline function is one object for the whole program, even when several source
// files include this header.
inline gl_record& gl_log() {
  static gl_record record;
  return record;
}

// An argument that prints as a GL enum name.
struct gl_enum {
  // GLenum and GLuint are the same C++ type, so overloading could not tell an enum from an object
  // name. This wrapper is what selects printing by name.
  GLenum value;
};

// The case labels must differ in value, so of two GL names with the same value only one can be
// listed; adding the second does not compile.
inline std::string gl_enum_name(GLenum e) {
  switch (e) {
// The # operator takes the argument as written, before macro expansion, so the text is the GL name
// although the case label expands to its number.
#define TULK_TEST_GL_NAME(n) \
  case n:                    \
    return #n;
    TULK_TEST_GL_NAME(GL_TEXTURE_2D)
    TULK_TEST_GL_NAME(GL_TEXTURE_3D)
    TULK_TEST_GL_NAME(GL_TEXTURE_BUFFER)
    TULK_TEST_GL_NAME(GL_RGBA32I)
    TULK_TEST_GL_NAME(GL_TEXTURE_MAG_FILTER)
    TULK_TEST_GL_NAME(GL_TEXTURE_MIN_FILTER)
    TULK_TEST_GL_NAME(GL_TEXTURE_WRAP_S)
    TULK_TEST_GL_NAME(GL_TEXTURE_WRAP_T)
    TULK_TEST_GL_NAME(GL_TEXTURE_WRAP_R)
    TULK_TEST_GL_NAME(GL_NEAREST)
    TULK_TEST_GL_NAME(GL_LINEAR)
    TULK_TEST_GL_NAME(GL_CLAMP_TO_EDGE)
    TULK_TEST_GL_NAME(GL_DEPTH24_STENCIL8)
    TULK_TEST_GL_NAME(GL_DEPTH_STENCIL)
    TULK_TEST_GL_NAME(GL_UNSIGNED_INT_24_8)
    TULK_TEST_GL_NAME(GL_RGBA8)
    TULK_TEST_GL_NAME(GL_RGBA)
    TULK_TEST_GL_NAME(GL_RED)
    TULK_TEST_GL_NAME(GL_R8)
    TULK_TEST_GL_NAME(GL_R16)
    TULK_TEST_GL_NAME(GL_R32F)
    TULK_TEST_GL_NAME(GL_R32UI)
    TULK_TEST_GL_NAME(GL_R32I)
    TULK_TEST_GL_NAME(GL_RED_INTEGER)
    TULK_TEST_GL_NAME(GL_BYTE)
    TULK_TEST_GL_NAME(GL_UNSIGNED_BYTE)
    TULK_TEST_GL_NAME(GL_SHORT)
    TULK_TEST_GL_NAME(GL_UNSIGNED_SHORT)
    TULK_TEST_GL_NAME(GL_INT)
    TULK_TEST_GL_NAME(GL_UNSIGNED_INT)
    TULK_TEST_GL_NAME(GL_FLOAT)
    TULK_TEST_GL_NAME(GL_INT_2_10_10_10_REV)
    TULK_TEST_GL_NAME(GL_FRAMEBUFFER)
    TULK_TEST_GL_NAME(GL_READ_FRAMEBUFFER)
    TULK_TEST_GL_NAME(GL_DRAW_FRAMEBUFFER)
    TULK_TEST_GL_NAME(GL_DEPTH_STENCIL_ATTACHMENT)
    TULK_TEST_GL_NAME(GL_COLOR_ATTACHMENT0)
    TULK_TEST_GL_NAME(GL_COLOR_ATTACHMENT1)
    TULK_TEST_GL_NAME(GL_COLOR_ATTACHMENT2)
    TULK_TEST_GL_NAME(GL_FRAMEBUFFER_COMPLETE)
    TULK_TEST_GL_NAME(GL_ARRAY_BUFFER)
    TULK_TEST_GL_NAME(GL_ELEMENT_ARRAY_BUFFER)
    TULK_TEST_GL_NAME(GL_STATIC_DRAW)
    TULK_TEST_GL_NAME(GL_DYNAMIC_DRAW)
    TULK_TEST_GL_NAME(GL_STREAM_DRAW)
    TULK_TEST_GL_NAME(GL_VERTEX_SHADER)
    TULK_TEST_GL_NAME(GL_GEOMETRY_SHADER)
    TULK_TEST_GL_NAME(GL_FRAGMENT_SHADER)
    TULK_TEST_GL_NAME(GL_COMPILE_STATUS)
    TULK_TEST_GL_NAME(GL_LINK_STATUS)
    TULK_TEST_GL_NAME(GL_TEXTURE0)
    TULK_TEST_GL_NAME(GL_TEXTURE1)
    TULK_TEST_GL_NAME(GL_DEPTH_TEST)
    TULK_TEST_GL_NAME(GL_BLEND)
    TULK_TEST_GL_NAME(GL_SRC_ALPHA)
    TULK_TEST_GL_NAME(GL_ONE_MINUS_SRC_ALPHA)
    TULK_TEST_GL_NAME(GL_LINE_STRIP)
    TULK_TEST_GL_NAME(GL_TRIANGLES)
    TULK_TEST_GL_NAME(GL_TRIANGLE_STRIP)
    TULK_TEST_GL_NAME(GL_UNPACK_ALIGNMENT)
    TULK_TEST_GL_NAME(GL_UNPACK_ROW_LENGTH)
    TULK_TEST_GL_NAME(GL_PACK_ALIGNMENT)
#undef TULK_TEST_GL_NAME
    default: {
      char buf[16];
      // Pads to at least four hex digits: GL_LEQUAL prints as 0x0203 and the value 1 as 0x0001.
      // Even a full 32-bit value needs only 11 bytes with its terminator.
      std::snprintf(buf, sizeof buf, "0x%04X", e);
      return buf;
    }
  }
}

namespace recording_PRIV {

// Has to be declared before line(): gl_enum belongs to the outer namespace, so argument-dependent
// lookup would not find this overload later.
inline void put(std::ostream& os, gl_enum e) { os << gl_enum_name(e.value); }
// Pointers are reduced to "data" or "null" because addresses change from run to run. GLboolean is
// an unsigned char and would otherwise be streamed as a raw character. Floats use the stream's
// default format, so 1.0f prints as 1.
template <class T>
void put(std::ostream& os, const T& v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
    os << (v ? "data" : "null");
  else if constexpr (std::is_same_v<T, GLboolean>)
    os << (v ? "true" : "false");
  else
    os << v;
}

// The fold runs left to right and puts a comma before every argument but the first. Without
// arguments the result is just the name and "()", as for glFlush.
template <class... Args>
std::string line(std::string_view name, const Args&... args) {
  std::ostringstream os;
  os << name << '(';
  bool first = true;
  ((os << (first ? "" : ", "), put(os, args), first = false), ...);
  os << ')';
  return os.str();
}

inline std::string names(GLsizei n, const GLuint* v) {
  std::string out;
  for (GLsizei i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out;
}

}  // namespace recording_PRIV

// Has no data members; all state is in gl_log(), so any two objects are interchangeable. Most
// entry points only pass their arguments to call(). A new one must wrap its enum arguments in
// gl_enum, or they are logged as decimal numbers.
class RecordingFuncs {
 public:
  bool initializeOpenGLFunctions() {
    log().calls.push_back(log().init_ok ? "init" : "init failed");
    return log().init_ok;
  }

  // Limits: every one answers 16384 in each place.
  void glGetIntegerv(GLenum p, GLint* v) {
    // Both v[0] and v[1] are written whatever p names, so v must have room for two values.
    call("glGetIntegerv", gl_enum{p});
    v[0] = v[1] = 16384;
  }
  GLenum glGetError() {
    auto& r = log();
    GLenum e = 0;
    if (!r.errors.empty()) {
      e = r.errors.front();
      r.errors.pop_front();
    }
    // A clean answer is logged without an arrow; an error is logged in decimal, so
    // GL_INVALID_OPERATION (0x0502) reads "glGetError() -> 1282".
    r.calls.push_back(e ? "glGetError() -> " + std::to_string(e) : "glGetError()");
    return e;
  }

  // Names.
  void glGenTextures(GLsizei n, GLuint* v) { gen("glGenTextures", n, v); }
  void glGenFramebuffers(GLsizei n, GLuint* v) { gen("glGenFramebuffers", n, v); }
  void glGenVertexArrays(GLsizei n, GLuint* v) { gen("glGenVertexArrays", n, v); }
  void glGenBuffers(GLsizei n, GLuint* v) { gen("glGenBuffers", n, v); }
  void glDeleteTextures(GLsizei n, const GLuint* v) { del("glDeleteTextures", n, v); }
  void glDeleteFramebuffers(GLsizei n, const GLuint* v) { del("glDeleteFramebuffers", n, v); }
  void glDeleteVertexArrays(GLsizei n, const GLuint* v) { del("glDeleteVertexArrays", n, v); }
  void glDeleteBuffers(GLsizei n, const GLuint* v) { del("glDeleteBuffers", n, v); }

  // Shaders and programs.
  GLuint glCreateShader(GLenum type) { return create(recording_PRIV::line("glCreateShader", gl_enum{type})); }
  // Copies the texts, since the caller may free them after the call. Without lengths each piece
  // ends at its zero byte; with them, exactly that many characters are taken. The log line holds
  // only the shader and the piece count, so tests of the text read shader_sources.
  void glShaderSource(GLuint s, GLsizei n, const GLchar* const* texts, const GLint* lengths) {
    std::vector<std::string> pieces;
    for (GLsizei i = 0; i < n; ++i)
      pieces.emplace_back(texts[i], lengths ? static_cast<std::size_t>(lengths[i]) : std::string_view(texts[i]).size());
    log().shader_sources.push_back(std::move(pieces));
    call("glShaderSource", s, n);
  }
  void glCompileShader(GLuint s) { call("glCompileShader", s); }
  // Every query other than GL_COMPILE_STATUS answers 0, including GL_INFO_LOG_LENGTH, so code that
  // sizes its buffer by that query sees an empty log.
  void glGetShaderiv(GLuint s, GLenum what, GLint* v) {
    *v = what == GL_COMPILE_STATUS ? log().compile_status : 0;
    call("glGetShaderiv", s, gl_enum{what});
  }
  void glGetShaderInfoLog(GLuint s, GLsizei size, GLsizei* length, GLchar* buf) {
    copy_log(size, length, buf);
    call("glGetShaderInfoLog", s, size);
  }
  void glDeleteShader(GLuint s) { call("glDeleteShader", s); }
  GLuint glCreateProgram() { return create("glCreateProgram()"); }
  void glAttachShader(GLuint p, GLuint s) { call("glAttachShader", p, s); }
  void glDetachShader(GLuint p, GLuint s) { call("glDetachShader", p, s); }
  void glLinkProgram(GLuint p) { call("glLinkProgram", p); }
  // Works as glGetShaderiv does, with GL_LINK_STATUS as the one query the test controls.
  void glGetProgramiv(GLuint p, GLenum what, GLint* v) {
    *v = what == GL_LINK_STATUS ? log().link_status : 0;
    call("glGetProgramiv", p, gl_enum{what});
  }
  void glGetProgramInfoLog(GLuint p, GLsizei size, GLsizei* length, GLchar* buf) {
    copy_log(size, length, buf);
    call("glGetProgramInfoLog", p, size);
  }
  void glDeleteProgram(GLuint p) { call("glDeleteProgram", p); }
  void glUseProgram(GLuint p) { call("glUseProgram", p); }
  // A missing name does not use up a location: asking for a, b and c with b missing gives 0, -1
  // and 1. The name is a pointer to put(), so the line shows "data" in its place.
  GLint glGetUniformLocation(GLuint p, const GLchar* name) {
    auto& r = log();
    const GLint loc = r.missing_uniforms.count(name) ? -1 : r.next_location++;
    r.calls.push_back(recording_PRIV::line("glGetUniformLocation", p, name) + " -> " + std::to_string(loc));
    return loc;
  }
  void glUniform1i(GLint l, GLint a) { call("glUniform1i", l, a); }
  void glUniform1ui(GLint l, GLuint a) { call("glUniform1ui", l, a); }
  void glUniform1f(GLint l, GLfloat a) { call("glUniform1f", l, a); }
  void glUniform2f(GLint l, GLfloat a, GLfloat b) { call("glUniform2f", l, a, b); }
  void glUniform2i(GLint l, GLint a, GLint b) { call("glUniform2i", l, a, b); }
  void glUniform3f(GLint l, GLfloat a, GLfloat b, GLfloat c) { call("glUniform3f", l, a, b, c); }
  void glUniform3i(GLint l, GLint a, GLint b, GLint c) { call("glUniform3i", l, a, b, c); }
  void glUniform4f(GLint l, GLfloat a, GLfloat b, GLfloat c, GLfloat d) { call("glUniform4f", l, a, b, c, d); }
  void glUniform4i(GLint l, GLint a, GLint b, GLint c, GLint d) { call("glUniform4i", l, a, b, c, d); }
  // The array forms log the count but not the values, as v prints as a pointer.
  void glUniform3fv(GLint l, GLsizei n, const GLfloat* v) { call("glUniform3fv", l, n, v); }
  void glUniform4fv(GLint l, GLsizei n, const GLfloat* v) { call("glUniform4fv", l, n, v); }
  void glUniformMatrix4fv(GLint l, GLsizei n, GLboolean t, const GLfloat* v) {
    call("glUniformMatrix4fv", l, n, t, v);
  }

  // Framebuffers.
  void glBindFramebuffer(GLenum target, GLuint f) { call("glBindFramebuffer", gl_enum{target}, f); }
  void glFramebufferTexture2D(GLenum target, GLenum att, GLenum textarget, GLuint tex, GLint level) {
    call("glFramebufferTexture2D", gl_enum{target}, gl_enum{att}, gl_enum{textarget}, tex, level);
  }
  // The array is spelled out here, as a bare pointer would hide which attachments were chosen: two
  // buffers read "glDrawBuffers(2, GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1)".
  void glDrawBuffers(GLsizei n, const GLenum* bufs) {
    std::string list;
    for (GLsizei i = 0; i < n; ++i) list += (i ? ", " : "") + gl_enum_name(bufs[i]);
    call("glDrawBuffers", n, list);
  }
  GLenum glCheckFramebufferStatus(GLenum target) {
    log().calls.push_back(recording_PRIV::line("glCheckFramebufferStatus", gl_enum{target}));
    return log().framebuffer_status;
  }
  // The mask is a bit set, not a single enum, so it prints in decimal: GL_COLOR_BUFFER_BIT is
  // 16384.
  void glBlitFramebuffer(GLint a, GLint b, GLint c, GLint d, GLint e, GLint f, GLint g, GLint h, GLbitfield mask,
                         GLenum filter) {
    call("glBlitFramebuffer", a, b, c, d, e, f, g, h, mask, gl_enum{filter});
  }
  void glReadBuffer(GLenum b) { call("glReadBuffer", gl_enum{b}); }
  // Nothing is written to data, so the caller's buffer keeps its former contents.
  void glReadPixels(GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type, void* data) {
    call("glReadPixels", x, y, w, h, gl_enum{format}, gl_enum{type}, data);
  }

  // Textures.
  void glActiveTexture(GLenum unit) { call("glActiveTexture", gl_enum{unit}); }
  void glBindTexture(GLenum target, GLuint t) { call("glBindTexture", gl_enum{target}, t); }
  // The value is printed as an enum, which suits filters and wrap modes; a plain number such as 4
  // comes out as 0x0004.
  void glTexParameteri(GLenum target, GLenum p, GLint v) {
    call("glTexParameteri", gl_enum{target}, gl_enum{p}, gl_enum{static_cast<GLenum>(v)});
  }
  void glTexImage2D(GLenum target, GLint level, GLint internal, GLsizei w, GLsizei h, GLint border, GLenum format,
                    GLenum type, const void* data) {
    // GL declares the internal format as a signed integer, hence the cast before it can be printed
    // by name.
    call("glTexImage2D", gl_enum{target}, level, gl_enum{static_cast<GLenum>(internal)}, w, h, border,
         gl_enum{format}, gl_enum{type}, data);
  }
  void glTexImage3D(GLenum target, GLint level, GLint internal, GLsizei w, GLsizei h, GLsizei d, GLint border,
                    GLenum format, GLenum type, const void* data) {
    call("glTexImage3D", gl_enum{target}, level, gl_enum{static_cast<GLenum>(internal)}, w, h, d, border,
         gl_enum{format}, gl_enum{type}, data);
  }
  void glTexSubImage3D(GLenum target, GLint level, GLint x, GLint y, GLint z, GLsizei w, GLsizei h, GLsizei d,
                       GLenum format, GLenum type, const void* data) {
    call("glTexSubImage3D", gl_enum{target}, level, x, y, z, w, h, d, gl_enum{format}, gl_enum{type}, data);
  }
  void glTexBuffer(GLenum target, GLenum internal, GLuint buffer) {
    call("glTexBuffer", gl_enum{target}, gl_enum{internal}, buffer);
  }
  void glPixelStorei(GLenum p, GLint v) { call("glPixelStorei", gl_enum{p}, v); }

  // Vertex arrays and buffers.
  void glBindVertexArray(GLuint a) { call("glBindVertexArray", a); }
  void glBindBuffer(GLenum target, GLuint b) { call("glBindBuffer", gl_enum{target}, b); }
  void glBufferData(GLenum target, GLsizeiptr size, const void* data, GLenum usage) {
    // Null data, which in GL reserves storage without filling it, shows as "null" and so can be
    // told from a real upload.
    call("glBufferData", gl_enum{target}, size, data, gl_enum{usage});
  }
  void glBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const void* data) {
    call("glBufferSubData", gl_enum{target}, offset, size, data);
  }
  void glEnableVertexAttribArray(GLuint i) { call("glEnableVertexAttribArray", i); }
  void glVertexAttribIPointer(GLuint i, GLint size, GLenum type, GLsizei stride, const void* offset) {
    // The pointer parameter carries a byte offset into the bound buffer. Converting it to an
    // integer logs 8 as 8 and 0 as 0, where put() would print "data" and "null".
    call("glVertexAttribIPointer", i, size, gl_enum{type}, stride, reinterpret_cast<std::uintptr_t>(offset));
  }
  void glVertexAttribPointer(GLuint i, GLint size, GLenum type, GLboolean norm, GLsizei stride, const void* offset) {
    call("glVertexAttribPointer", i, size, gl_enum{type}, norm, stride, reinterpret_cast<std::uintptr_t>(offset));
  }

  // State and drawing.
  void glClearColor(GLfloat r, GLfloat g, GLfloat b, GLfloat a) { call("glClearColor", r, g, b, a); }
  void glClearDepth(GLdouble d) { call("glClearDepth", d); }
  void glClear(GLbitfield mask) { call("glClear", mask); }
  void glEnable(GLenum cap) { call("glEnable", gl_enum{cap}); }
  void glDisable(GLenum cap) { call("glDisable", gl_enum{cap}); }
  void glBlendFuncSeparate(GLenum a, GLenum b, GLenum c, GLenum d) {
    call("glBlendFuncSeparate", gl_enum{a}, gl_enum{b}, gl_enum{c}, gl_enum{d});
  }
  void glDepthMask(GLboolean on) { call("glDepthMask", on); }
  void glDepthFunc(GLenum f) { call("glDepthFunc", gl_enum{f}); }
  void glViewport(GLint x, GLint y, GLsizei w, GLsizei h) { call("glViewport", x, y, w, h); }
  void glDrawArrays(GLenum mode, GLint first, GLsizei n) { call("glDrawArrays", gl_enum{mode}, first, n); }
  void glDrawElements(GLenum mode, GLsizei n, GLenum type, const void* offset) {
    // As with vertex attributes, the offset is logged as a number of bytes.
    call("glDrawElements", gl_enum{mode}, n, gl_enum{type}, reinterpret_cast<std::uintptr_t>(offset));
  }
  void glMultiDrawArrays(GLenum mode, const GLint* first, const GLsizei* count, GLsizei n) {
    // Only the number of ranges can be read from the log; the first and count arrays print as
    // pointers.
    call("glMultiDrawArrays", gl_enum{mode}, first, count, n);
  }
  void glFlush() { call("glFlush"); }
  void glScissor(GLint x, GLint y, GLsizei w, GLsizei h) { call("glScissor", x, y, w, h); }
  void glClearStencil(GLint s) { call("glClearStencil", s); }
  void glStencilFunc(GLenum f, GLint ref, GLuint mask) { call("glStencilFunc", gl_enum{f}, ref, mask); }
  void glStencilOp(GLenum a, GLenum b, GLenum c) { call("glStencilOp", gl_enum{a}, gl_enum{b}, gl_enum{c}); }
  void glPrimitiveRestartIndex(GLuint i) { call("glPrimitiveRestartIndex", i); }
  // The clear values are left out of the line altogether, so a test sees which buffer and index
  // were cleared but not to what.
  void glClearBufferuiv(GLenum b, GLint i, const GLuint*) { call("glClearBufferuiv", gl_enum{b}, i); }
  void glClearBufferiv(GLenum b, GLint i, const GLint*) { call("glClearBufferiv", gl_enum{b}, i); }
  void glFinish() { call("glFinish"); }

 private:
  static gl_record& log() { return gl_log(); }

  template <class... Args>
  static void call(std::string_view name, const Args&... args) {
    log().calls.push_back(recording_PRIV::line(name, args...));
  }
  // Takes the finished call text and adds the new name, for the entry points that return one
  // object.
  static GLuint create(std::string text) {
    const GLuint n = log().next_name++;
    log().calls.push_back(std::move(text) + " -> " + std::to_string(n));
    return n;
  }
  // The names are handed out before the line is built, because the line lists them: on a fresh
  // record, asking for two textures logs "glGenTextures(2) -> 1, 2".
  static void gen(std::string_view name, GLsizei n, GLuint* v) {
    for (GLsizei i = 0; i < n; ++i) v[i] = log().next_name++;
    log().calls.push_back(recording_PRIV::line(name, n) + " -> " + recording_PRIV::names(n, v));
  }
  // Logs the names without the count, so "glDeleteTextures(1, 2)" means textures 1 and 2. Names
  // are not checked against those handed out.
  static void del(std::string_view name, GLsizei n, const GLuint* v) {
    log().calls.push_back(std::string(name) + "(" + recording_PRIV::names(n, v) + ")");
  }
  // Serves both info log calls. With the text "error" and a size of 4, the normal path writes
  // "err" and a zero byte and reports length 3; the unterminated path writes "erro" and reports 4.
  static void copy_log(GLsizei size, GLsizei* length, GLchar* buf) {
    const auto& text = log().info_log;
    // No zero byte is written on this path even when the text is shorter than the buffer, so only
    // the length tells the caller where the text ends.
    if (log().info_log_unterminated && size > 0) {
      const auto n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size));
      text.copy(buf, n);
      if (length) *length = static_cast<GLsizei>(n);
      return;
    }
    // One byte is kept for the terminator. With a size of 0 the buffer is not touched at all and
    // the length is 0.
    const auto n = std::min<std::size_t>(text.size(), size > 0 ? static_cast<std::size_t>(size - 1) : 0);
    if (size > 0) {
      text.copy(buf, n);
      buf[n] = 0;
    }
    // The caller may pass null for the length; the terminator is not counted in it.
    if (length) *length = static_cast<GLsizei>(n);
  }
};

}  // namespace tulk_test
