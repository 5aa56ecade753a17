#include "export/temp-output.hh"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "corelib/print.hh"

namespace tulk::exporter {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& p) {
  const auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// rename() that never replaces: renameat2 where the file system has it,
// else a hard link (which fails on an existing name) and an unlink.
int rename_noreplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

// The process's umask without changing it (umask() would, for every
// thread at once): the kernel shows it in /proc/self/status.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

temp_output::temp_output(std::filesystem::path target, std::vector<std::string> companions)
    : _target(std::move(target)), _companions(std::move(companions)) {
  const remove_on_signal::creating creating;
  std::string templ = (folder_of(_target) / ("." + _target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) report("unable to create a temporary file in ", folder_of(_target), ": ", std::strerror(errno));
  // The mode an archive gets when it creates its file itself.
  ::fchmod(fd, 0640 & ~current_umask());
  ::close(fd);
  _tmp = std::move(templ);
  _on_signal.add(_tmp);
  for (const std::string& suffix : _companions) _on_signal.add(_tmp + suffix);
}

temp_output::~temp_output() {
  if (_placed) return;
  remove_companions();
  ::unlink(_tmp.c_str());
}

void temp_output::remove_companions() noexcept {
  for (const std::string& suffix : _companions) ::unlink((_tmp + suffix).c_str());
}

void temp_output::place() {
  remove_companions();
  if (rename_noreplace(_tmp.c_str(), _target.c_str()) != 0) {
    if (errno == EEXIST) report("`", _target.string(), "' exists");
    report("unable to rename to `", _target.string(), "': ", std::strerror(errno));
  }
  _placed = true;
  _on_signal.clear();
  sync_folder(folder_of(_target));
}

}  // namespace tulk::exporter
