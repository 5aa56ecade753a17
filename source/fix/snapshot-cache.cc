/*
 * Turns host, port and repository into a cache path, and writes, reads and removes the file there.
 * Both save_cache_file overloads open a temp_file, fill it with write() and put it in place with
 * commit(); a failure before the rename leaves the old cache file as it was, and the destructor
 * clears up. open_cache_file copies the whole file into memory before it hands out a stream.
 */
#include "fix/snapshot-cache.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "corelib/dirs.hh"
#include "corelib/mem-file.hh"
#include "corelib/print.hh"

namespace tulk {

namespace {

// Closes the descriptor and removes the temporary unless released.
class temp_file {
 public:
  explicit temp_file(const std::filesystem::path& target) : _name(target.string() + ".XXXXXX.temp") {
    // mkstemps fills in the six X and must be told the length of what follows them, 5 for ".temp".
    // The name extends the target's path, so both lie in one folder and rename() stays within it.
    _fd = ::mkstemps(_name.data(), 5);
  }
  ~temp_file() {
    if (_fd >= 0) ::close(_fd);
    if (!_kept) ::unlink(_name.c_str());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  bool opened() const noexcept { return _fd >= 0; }
  // A call may take fewer bytes than asked: if 40,000 of 65,536 are accepted, the next turn offers
  // the remaining 25,536.
  bool write(const char* p, std::size_t n) noexcept {
    while (n > 0) {
      const ssize_t w = ::write(_fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool commit(const std::filesystem::path& target) noexcept {
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on incomplete contents.
    if (::fchmod(_fd, 0600) != 0 || ::fsync(_fd) != 0) return false;
    // Given up before close(), so that the destructor does not close the same number again.
    const int fd = std::exchange(_fd, -1);
    if (::close(fd) != 0) return false;
    if (::rename(_name.c_str(), target.c_str()) != 0) return false;
    _kept = true;
    sync_folder(target.parent_path());
    return true;
  }

 private:
  static void sync_folder(const std::filesystem::path& dir) noexcept {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }

  std::string _name;
  int _fd = -1;
  bool _kept = false;
};

}  // namespace

std::string snapshot_cache_key(std::string_view host, std::uint16_t port, std::string_view repo) {
  const char sep[] = {'\x01', '\0'};
  return str_glue(std::string_view(sep, 1), "model_cache2", host, port, repo).str();
}

std::filesystem::path snapshot_cache_path(std::string_view host, std::uint16_t port, std::string_view repo) {
  // A cache folder that cannot be made (a file in its place, no room) must
  // not keep the repository from loading: the load goes on without cache.
  try {
    return get_cachepath(snapshot_cache_key(host, port, repo));
  } catch (const std::filesystem::filesystem_error& e) {
    print("state_cache no cache folder: ", e.what());
    return {};
  }
}

bool save_cache_file(const std::filesystem::path& path, std::streambuf& sb) {
  if (path.empty()) return false;
  print("state_cache saving cache.............");
  temp_file tmp(path);
  if (!tmp.opened()) return false;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const std::streamsize n = sb.sgetn(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (n <= 0) break;
    if (!tmp.write(buf.data(), static_cast<std::size_t>(n))) return false;
  }
  return tmp.commit(path);
}

bool save_cache_file(const std::filesystem::path& path, std::span<const char> bytes) {
  if (path.empty()) return false;
  print("state_cache saving cache.............");
  temp_file tmp(path);
  return tmp.opened() && tmp.write(bytes.data(), bytes.size()) && tmp.commit(path);
}

std::unique_ptr<Streambuf> open_cache_file(const std::filesystem::path& path) {
  std::error_code ec;
  // This also turns away the empty path, and a FIFO, on which open() could wait for a writer.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return nullptr;
  // Read whole into memory: a snapshot in memory decodes on several threads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  mutable_mem_file f(false);
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    f.append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // A read error discards the blocks already read, so the caller does not get a shortened
  // snapshot.
  if (!ok) {
    print("state_cache cannot read cache: ", path.string());
    return nullptr;
  }
  return make_streambuf(mem_file(std::move(f)));
}

bool drop_cache_file(const std::filesystem::path& path) noexcept {
  if (path.empty()) return true;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A missing file does not set ec, so it counts as success.
  return !ec;
}

}  // namespace tulk
