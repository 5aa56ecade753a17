// Debug lines, formatted errors and string building from mixed parts.
//
// print(parts...) formats its parts with their stream insertion operators
// and writes one line to stderr, but only when TULK_DEBUG is set in the
// environment (read once, on the first line). report(parts...) throws the
// formatted text as std::runtime_error. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tulk {

namespace print_PRIV {
// Small integers print as numbers, not as characters; plain char stays a
// character.
template <class T>
inline void put(std::ostream& os, const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, signed char> || std::is_same_v<U, unsigned char>)
    os << static_cast<int>(v);
  else if constexpr (std::is_same_v<U, std::nullptr_t>)
    os << "nullptr";
  else
    os << v;
}
}  // namespace print_PRIV

template <class... Args>
std::string _printToString(const Args&... args) {
  std::ostringstream os;
  (print_PRIV::put(os, args), ...);
  return os.str();
}

// Writes one debug line (prefix, text, LF) to stderr when TULK_DEBUG is set.
void _do_print(const std::string& text);
// Whether debug lines are written (TULK_DEBUG, read once).
bool _print_on() noexcept;
// The colour prefix of the calling thread, and the text closing a prefix.
std::string_view _get_thread_color();
std::string_view _restore_color();

// Nothing is formatted while debug lines are off.
template <class... Args>
void print(const Args&... args) {
  if (_print_on()) _do_print(_printToString(args...));
}

template <class... Args>
[[noreturn]] void report(const Args&... args) {
  throw std::runtime_error(_printToString(args...));
}

// Joins parts into one text, with an optional separator between neighbours.
// The separator is recognised only when the first argument is a
// std::string_view object; anything else (a literal included) is a part:
//   str_glue("x=", 5, '!').str()                     ->  "x=5!"
//   str_glue(std::string_view(", "), a, b, c).str()  ->  "a, b, c"
// The separator's characters must stay alive as long as the object.
class str_glue {
 public:
  str_glue() = default;
  template <class... Args>
  explicit str_glue(const Args&... parts) {
    do_any(parts...);
  }
  template <class... Args>
  explicit str_glue(std::string_view sep, const Args&... parts) : _sep(sep) {
    do_any(parts...);
  }

  // Writes a run of parts, each after the separator but the run's first
  // when it starts the text.
  template <class... Args>
  str_glue& do_any(const Args&... args) {
    (do_one(args), ...);
    return *this;
  }

  std::string str() const { return _os.str(); }
  operator std::string() const { return str(); }

 private:
  template <class T>
  void do_one(const T& v) {
    if (_started) _os << _sep;
    _started = true;
    print_PRIV::put(_os, v);
  }

  std::string_view _sep;
  std::ostringstream _os;
  bool _started = false;
};

// A bad option or argument of a command-line program: main prints
// "error: <msg>" and a "try `prog --help'" line, then exits 1.
class reported_error : public std::exception {
 public:
  explicit reported_error(const char* msg) : _msg(msg) {}
  explicit reported_error(std::string msg) : _msg(std::move(msg)) {}
  const char* what() const noexcept override { return _msg.c_str(); }

 private:
  std::string _msg;
};

// An unusable environment found after the options were accepted (a
// directory, certificate or key): main prints "error: <msg>" and exits 1.
class CliErrorMsg {
 public:
  template <class... Args>
  explicit CliErrorMsg(const Args&... args) : _msg(_printToString(args...)) {}
  const std::string& message() const noexcept { return _msg; }
  const char* what() const noexcept { return _msg.c_str(); }

 private:
  std::string _msg;
};

}  // namespace tulk
