/*
 * Streams a callback's output either straight into an existing device or pipe, or into a temporary
 * that takes the final name only once writing, syncing and closing have succeeded. The path form
 * chooses between the two by what it finds at the path; the folder form uses a temporary in every
 * case. Inner helpers hand back a failure as a reason string, empty for success, and the public
 * functions turn it into an exception through fail(). Other exceptions of the callback unwind
 * through TempFile, whose destructor removes the temporary.
 */
#include "corelib/output-file.hh"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>
#include <utility>

#include "corelib/print.hh"
#include "corelib/swc-data.hh"

namespace tulk {
namespace {

namespace io = boost::iostreams;
using fill_fn = std::function<void(std::ostream&)>;

// The reason goes only to the debug line; the exception carries the stage, the message and the
// quoted path.
[[noreturn]] void fail(output_file_error::stage s, const char* what, const std::string& path, const std::string& why) {
  print(what, path, ": ", why);
  std::ostringstream text;
  text << what << std::quoted(path);
  throw output_file_error(s, text.str());
}

// Must run right after the failed call, before another call can change errno.
std::string errno_text() { return std::strerror(errno); }

class Fd {
 public:
  explicit Fd(int fd) noexcept : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return _fd; }
  // Gives up the number before closing, so the destructor cannot close it a second time, even when
  // close reports an error. By then the same number may belong to a file another thread has
  // opened.
  bool close() noexcept { return ::close(std::exchange(_fd, -1)) == 0; }

 private:
  int _fd;
};

// A temporary entry ".<name>.XXXXXX" of a folder, removed unless placed.
class TempFile {
 public:
  // The path's own folder (the folder descriptor AT_FDCWD).
  explicit TempFile(const std::string& target) : TempFile(AT_FDCWD, target) {}
  // name is relative to dirfd.
  TempFile(int dirfd, const std::string& target) : _dir(dirfd), _fd(create(dirfd, target, _name)) {}
  ~TempFile() {
    if (!_placed && _fd_ok) ::unlinkat(_dir, _name.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Fd& fd() { return _fd; }
  const std::string& name() const { return _name; }
  void placed() { _placed = true; }

 private:
  // O_EXCL|O_NOFOLLOW with a fresh random suffix until a name is free.
  static int create(int dirfd, const std::string& target, std::string& name) {
    const std::filesystem::path t(target);
    // Stays in the target's folder, because rename cannot cross file systems: "out/a.swc" gives
    // "out/.a.swc." plus six random characters.
    const std::string base = (t.parent_path() / ("." + t.filename().string() + ".")).string();
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char rnd[6];
      if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return -1;
      name = base;
      for (unsigned char c : rnd) name += digits[c % 62];
      // 0666 less the umask, the mode of a new file; a replaced one's mode
      // is given later.
      const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      // Only a name already taken is worth another try. Any other error returns at once, with
      // errno still set for the caller's message.
      if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
  }

  int _dir;
  // Must be declared before _fd: members are initialised in declaration order, and create() writes
  // the name while _fd is being initialised.
  std::string _name;
  Fd _fd;
  // Remembers that the file was created. It stays true after complete() closes the descriptor, so
  // a failed rename still gets the temporary unlinked.
  bool _fd_ok = _fd.get() >= 0;
  bool _placed = false;
};

// Runs fill on a stream over fd; the reason of a failure, empty on success.
std::string write_stream(int fd, const output_file_options& opts, const fill_fn& fill) {
  try {
    io::filtering_ostream os;
    if (opts.gzip) {
      // Filters run in the order they are pushed, so the compressor has to come before the
      // descriptor sink.
      os.push(io::gzip_compressor(io::gzip_params(opts.gzip_level)), opts.buffer);
    }
    // The handle stays open when the chain closes, since the callers still need it for the mode,
    // the sync and a checked close.
    os.push(io::file_descriptor_sink(fd, io::never_close_handle), opts.buffer);
    fill(os);
    os.flush();
    // Stream insertions record a failed write in the stream state instead of throwing, so it has
    // to be tested here.
    if (!os) return "write error";
    // Closing the chain writes the gzip trailer.
    os.reset();
  } catch (const std::ios_base::failure& e) {
    // Also catches a stream failure thrown by fill itself, which is then reported as a write
    // failure of this file.
    return e.what();
  }
  return {};
}

// Writes, gives the mode of a replaced file (keep: none), syncs, closes and
// renames the temporary to name (both relative to dirfd); the reason of a
// failure, empty on success.
std::string complete(TempFile& tmp, int dirfd, const std::string& name, std::optional<mode_t> keep,
                     const output_file_options& opts, const fill_fn& fill) {
  // Each later step runs only while why is empty, so the first failure is the one reported and the
  // rename is never reached after it.
  std::string why = write_stream(tmp.fd().get(), opts, fill);
  if (why.empty() && keep && ::fchmod(tmp.fd().get(), *keep) != 0) why = errno_text();
  // Syncing before the rename keeps a crash from leaving the final name on data that never reached
  // the disk.
  if (why.empty() && ::fsync(tmp.fd().get()) != 0) why = errno_text();
  // Closed before the rename because close can still report a delayed write error.
  if (why.empty() && !tmp.fd().close()) why = errno_text();
  if (why.empty() && ::renameat(dirfd, tmp.name().c_str(), dirfd, name.c_str()) != 0) why = errno_text();
  if (why.empty()) tmp.placed();
  return why;
}

// Reads st only when replaced is true, since a failed lookup leaves it unfilled. The mask drops
// the file type and keeps the permission, setuid, setgid and sticky bits: 0100640 becomes 0640.
std::optional<mode_t> kept_mode(bool replaced, const struct stat& st) {
  if (!replaced) return std::nullopt;
  return st.st_mode & 07777;
}

}  // namespace

void write_output_file(const std::string& path, const fill_fn& fill) {
  write_output_file(path, output_file_options{.gzip = has_gz_extension(path)}, fill);
}

void write_output_file(const std::string& path, const output_file_options& opts, const fill_fn& fill) {
  using stage = output_file_error::stage;
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // Opened in place without O_CREAT: a rename would put a regular file where the device or pipe
    // was.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(stage::open, "cannot open file: ", path, errno_text());
    std::string why = write_stream(fd.get(), opts, fill);
    // No fsync on this branch, as it fails with EINVAL on a pipe; the result of close is still
    // checked.
    if (why.empty() && !fd.close()) why = errno_text();
    if (!why.empty()) fail(stage::write, "failed to write file: ", path, why);
    return;
  }

  TempFile tmp(path);
  if (tmp.fd().get() < 0) fail(stage::open, "cannot open file: ", path, errno_text());
  const std::string why = complete(tmp, AT_FDCWD, path, kept_mode(exists, st), opts, fill);
  if (!why.empty()) fail(stage::write, "failed to write file: ", path, why);
}

void write_output_file_at(int dirfd, const std::string& name, const output_file_options& opts, const fill_fn& fill) {
  using stage = output_file_error::stage;
  // A slash or a dot entry could lead out of dirfd, so such names are refused before anything is
  // created.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    fail(stage::open, "cannot open file: ", name, "not a plain file name");
  struct stat st;
  // A symbolic link is looked at itself and so does not count as regular. The new file then keeps
  // its creation mode instead of taking one from the link's target.
  const bool regular = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  TempFile tmp(dirfd, name);
  if (tmp.fd().get() < 0) fail(stage::open, "cannot open file: ", name, errno_text());
  const std::string why = complete(tmp, dirfd, name, kept_mode(regular, st), opts, fill);
  if (!why.empty()) fail(stage::write, "failed to write file: ", name, why);
}

}  // namespace tulk
