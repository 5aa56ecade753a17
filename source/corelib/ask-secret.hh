// Terminal echo switched off while a secret (a password) is typed.
//
//   tulk::ask_secret s(0);
//   s.try_turnoff_echo();   // nothing happens when fd 0 is no terminal
//   ... read the line ...   // the destructor restores the terminal
//
// The object owns the restoring: moving it hands that over, the moved-from
// object restores nothing. While echo is off, SIGINT, SIGTERM, SIGHUP and
// SIGQUIT, where they have their default effect, restore the terminal first, so a
// user who gives up at the prompt gets a working terminal back. One
// ask_secret at a time per process; it may be destroyed on another thread
// than the one that made it.
#pragma once

#include <termios.h>

#include <string>
#include <system_error>

namespace tulk {

class ask_secret {
 public:
  explicit ask_secret(int fd = 0) noexcept : _fd(fd) {}
  ask_secret(ask_secret&& o) noexcept;
  ask_secret& operator=(ask_secret&&) = delete;
  ask_secret(const ask_secret&) = delete;
  ask_secret& operator=(const ask_secret&) = delete;
  ~ask_secret();

  // Reads the descriptor's attributes and applies them without the echo
  // flag (pending input flushed). Returns 0, or the result of the call that
  // failed (no terminal: nothing changes, nothing is restored).
  int try_turnoff_echo() noexcept;
  // Whether the destructor will restore the saved attributes.
  bool will_restore() const noexcept { return _restore; }

 private:
  int _fd;
  termios _saved{};
  bool _restore = false;
};

// One line of a secret read from fd a byte at a time (no buffering, so
// nothing after the line is taken from the descriptor): the line feed ends
// it, carriage returns are dropped. The end of input also ends it; with
// nothing read before it, ec is secret_end_of_input(). A read error sets
// ec to the system's error.
std::string read_secret_line(int fd, std::error_code& ec);
std::error_code secret_end_of_input() noexcept;

}  // namespace tulk
