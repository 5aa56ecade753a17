// An owned file descriptor of tulk-map, closed when the object goes. Not
// shared between threads; moving hands the descriptor over.
#pragma once

#include <unistd.h>

#include <utility>

namespace tulk::map {

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : _fd(fd) {}
  Fd(Fd&& o) noexcept : _fd(std::exchange(o._fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    _fd = std::exchange(o._fd, -1);
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return _fd; }
  // Closes now; a failure to close is not seen.
  void reset() noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }
  // Closes now; false with errno set when closing fails.
  bool close() noexcept { return ::close(std::exchange(_fd, -1)) == 0; }

 private:
  int _fd;
};

}  // namespace tulk::map
