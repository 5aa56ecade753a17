/*
 * Gets a complete file to its path through a temporary beside it; _f, non-null while the stream is
 * open, enforces the order, since sync() and close() need it set and place() needs it cleared.
 */
#include "convert/file-out.hh"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "corelib/file-util.hh"

namespace tulk::convert {

durable_output::durable_output(std::filesystem::path path) : _path(std::move(path)) {
  _temp = _path;
  _temp += "-temp";
}

durable_output::~durable_output() {
  if (_f) std::fclose(_f);
  if (!_placed && !_temp.empty()) {
    std::error_code ec;
    std::filesystem::remove(_temp, ec);
  }
}

bool durable_output::open() {
  const output_target target = output_target_of(_path.string());
  if (target == output_target::folder) {
    errno = EISDIR;
    return false;
  }
  if (target == output_target::in_place) {
    _direct = true;
    _temp.clear();
    _f = std::fopen(_path.c_str(), "wb");
    return _f != nullptr;
  }
  _f = std::fopen(_temp.c_str(), "wb");
  return _f != nullptr;
}

bool durable_output::sync() {
  // fflush moves stdio's buffer to the kernel first, because fsync covers just what the kernel
  // already holds.
  if (!_f || std::fflush(_f) != 0) return false;
  return _direct ? sync_in_place(::fileno(_f)) : ::fsync(::fileno(_f)) == 0;
}

bool durable_output::close() {
  if (!_f) return false;
  return std::fclose(std::exchange(_f, nullptr)) == 0;
}

bool durable_output::place() {
  if (_direct) {
    _placed = !_f;
    return _placed;
  }
  if (_f || std::rename(_temp.c_str(), _path.c_str()) != 0) return false;
  // Set before the folder sync: after the rename nothing is left under _temp for the destructor,
  // even when false is returned below.
  _placed = true;
  std::filesystem::path folder = _path.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tulk::convert
