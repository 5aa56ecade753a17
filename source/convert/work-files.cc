/*
 * Puts new content on disk before its name changes: a caller fills the file at temp_name(), passes
 * the stream to sync_stream(), then calls replace_with().
 */
#include "convert/work-files.hh"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "corelib/print.hh"

namespace tulk::convert {

std::filesystem::path temp_name(const std::filesystem::path& final_path) {
  std::filesystem::path p = final_path;
  p += ".tmp";
  return p;
}

bool sync_stream(std::FILE* f) noexcept { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

void sync_parent(const std::filesystem::path& path, const char* err) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, which open() would refuse.
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) report(err);
  // Kept so that the descriptor is closed before report() throws.
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) report(err);
}

void replace_with(const std::filesystem::path& tmp, const std::filesystem::path& final_path, const char* err) {
  if (std::rename(tmp.c_str(), final_path.c_str()) != 0) {
    std::remove(tmp.c_str());
    report(err);
  }
  sync_parent(final_path, err);
}

}  // namespace tulk::convert
