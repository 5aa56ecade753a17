#include "corelib/file-util.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "corelib/print.hh"

namespace tulk {
namespace {

[[noreturn]] void fail_errno(const char* what, int err) { report(what, "(): ", std::strerror(err)); }

class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }
  // Closes now and returns 0 or the errno of a failing close.
  int close() {
    const int r = ::close(_fd);
    _fd = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int _fd;
};

// 0 on success, else errno.
int fsync_path(const char* path, int flags) {
  Fd fd(::open(path, flags | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

std::string parent_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, slash);
}

std::string backup_base(const char* to, time_t mtime) {
  tm t{};
  localtime_r(&mtime, &t);
  char name[1024];
  std::snprintf(name, sizeof name, "%s@%d-%02d-%02d@%02d%02d%02d", to, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return name;
}

// Renames `from` to `to` unless `to` exists; false when it does.
bool rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) fail_errno("rename", errno);
  // A file system without RENAME_NOREPLACE: check, then rename.
  struct stat st;
  if (::lstat(to, &st) == 0) return false;
  if (::rename(from, to) != 0) fail_errno("rename", errno);
  return true;
}

// Gives `to` its backup name as well (a hard link, which never replaces);
// false where the file system has no hard links.
bool link_no_replace(const char* to, const char* name, bool& taken) {
  taken = false;
  if (::link(to, name) == 0) return true;
  if (errno == EEXIST) {
    taken = true;
    return false;
  }
  if (errno == EPERM || errno == EXDEV || errno == EMLINK || errno == ENOTSUP || errno == ENOSYS) return false;
  fail_errno("link", errno);
}

// Either way no earlier backup is replaced: the first free name of
// "<base>", "<base>-1", ... gets the old version.
void keep_backup(const char* to, time_t mtime, bool as_link) {
  const std::string base = backup_base(to, mtime);
  for (unsigned n = 0;; ++n) {
    const std::string name = n ? base + "-" + std::to_string(n) : base;
    if (as_link) {
      bool taken = false;
      if (link_no_replace(to, name.c_str(), taken)) return;
      if (taken) continue;
      as_link = false;  // no hard links here: move the old file aside
    }
    if (rename_no_replace(to, name.c_str())) return;
  }
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

void fsync_file(const char* path) {
  if (const int err = fsync_path(path, O_RDONLY)) fail_errno("fsync", err);
}

void rename_with_backup(const char* from, const char* to) {
  if (from) fsync_file(from);
  // With a new version the old one stays under its name until the rename
  // replaces it in one step: a crash, or a reader, never finds no file
  // (a start would take that for a fresh folder).
  struct stat st;
  if (::stat(to, &st) == 0) keep_backup(to, st.st_mtime, from != nullptr);
  if (from && ::rename(from, to) != 0) fail_errno("rename", errno);
  // Makes the renames durable; the data is already safe, so a folder that
  // cannot be synced is not an error.
  fsync_path(parent_of(to).c_str(), O_RDONLY | O_DIRECTORY);
}

void write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string tmp = path + "@new";
  try {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) fail_errno("open", errno);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_errno("write", errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd.get()) != 0) fail_errno("fsync", errno);
    if (const int err = fd.close()) fail_errno("close", err);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // From here on the new version stays on disk whatever happens.
  rename_with_backup(tmp.c_str(), path.c_str());
}

output_target output_target_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return output_target::file;
  return S_ISDIR(st.st_mode) ? output_target::folder : output_target::in_place;
}

bool sync_in_place(int fd) {
  return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

bool test_file(char code, const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    report("stat error");
  }
  switch (code) {
    case 'd':
      return S_ISDIR(st.st_mode);
    case 'e':
      return true;
    case 'f':
      return S_ISREG(st.st_mode);
    default:
      report("unknown code");
  }
}

std::string to_url_if_path(std::string_view s) {
  std::filesystem::path p(s);
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  if (p.is_relative()) p = std::filesystem::absolute(p);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : p.native()) {
    if (is_unreserved(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

}  // namespace tulk
