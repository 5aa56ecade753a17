/*
 * Opens a temporary beside the target or, for a device or pipe, the target itself, and puts a
 * Boost stream over the descriptor. The stream only borrows it, so commit and the destructor close
 * it themselves and commit can see a close error. Until commit sets _done, destruction discards
 * the temporary; afterwards it does nothing.
 */
#include "vivev/temp-output.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "corelib/file-util.hh"

namespace tulk::vivev {
namespace {

[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A device or pipe at the target, which is then written in place.
bool is_special(const std::string& path) {
  const output_target target = output_target_of(path);
  if (target == output_target::folder) throw std::system_error(EISDIR, std::generic_category(), path);
  return target == output_target::in_place;
}

int create(const std::string& tmp) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(tmp);
  return fd;
}

int open_direct(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw_errno(path);
  return fd;
}

void sync_folder(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(dir);
  const int r = ::fsync(fd);
  // close may overwrite errno, so the fsync error is taken first.
  const int err = errno;
  ::close(fd);
  if (r != 0) throw std::system_error(err, std::generic_category(), dir);
}

}  // namespace

TempOutput::TempOutput(std::string path)
    : _path(std::move(path)),
      _tmp(_path + ".tmp"),
      _fd(-1),
      _direct(is_special(_path)) {
  _fd = _direct ? open_direct(_path) : create(_tmp);
  if (_direct) _tmp = _path;
  _os.open(boost::iostreams::file_descriptor_sink(_fd, boost::iostreams::never_close_handle));
}

TempOutput::~TempOutput() {
  if (_done) return;
  try {
    _os.close();
  } catch (...) {
    // Abandoned: what it held does not matter.
  }
  ::close(_fd);
  if (!_direct) ::unlink(_tmp.c_str());
}

std::int64_t TempOutput::flushed_size() {
  _os.flush();
  struct stat st;
  if (!_os || ::fstat(_fd, &st) != 0) return -1;
  return st.st_size;
}

void TempOutput::commit() {
  if (flushed_size() < 0) throw std::system_error(EIO, std::generic_category(), _tmp);
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (!(_direct ? sync_in_place(_fd) : ::fsync(_fd) == 0)) throw_errno(_tmp);
  _os.close();
  // Given up before the result is known: after a failed close the destructor closes -1, not a
  // number that may have been reused.
  const int fd = std::exchange(_fd, -1);
  if (::close(fd) != 0) throw_errno(_tmp);
  if (_direct) {
    _done = true;
    return;
  }
  if (::rename(_tmp.c_str(), _path.c_str()) != 0) throw_errno(_path);
  // Set before the folder sync: if that throws, the new file is already in place and no temporary
  // is left to unlink.
  _done = true;
  sync_folder(_path);
}

}  // namespace tulk::vivev
