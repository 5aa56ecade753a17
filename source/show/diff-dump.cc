/*
 * Turns the node table into a sorted text of changed nodes and links, and puts such a text on
 * disk. The two calls share only the string, so the table is not needed once diff_text returns.
 * Writing goes through a temp_file beside the target: create, write and sync, then rename, so a
 * failure on the way leaves the old file in place.
 */
#include "show/diff-dump.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace tulk::show {
namespace {

char state_char(DiffState s) {
  switch (s) {
    case DiffState::Del:
      return '-';
    case DiffState::Add:
      return '+';
    case DiffState::Eq:
      return '=';
    case DiffState::Chg:
      return '!';
  }
  return '?';
}

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Closes the descriptor and removes the temporary file unless kept.
class temp_file {
 public:
  explicit temp_file(std::string pattern) : _path(std::move(pattern)) {
    // mkstemp fills in the XXXXXX in place, so from here on _path is the real name.
    _fd = ::mkstemp(_path.data());
    if (_fd < 0) fail("cannot create a file beside " + _path, errno);
  }
  ~temp_file() {
    if (_fd >= 0) ::close(_fd);
    if (!_kept) ::unlink(_path.c_str());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  void write_all(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(_fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write " + _path, errno);
      done += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file with mode 0600, which would leave the renamed file readable by its
    // owner only.
    if (::fchmod(_fd, 0644) != 0) fail("cannot set the mode of " + _path, errno);
    if (::fsync(_fd) != 0) fail("cannot sync " + _path, errno);
    const int fd = _fd;
    // Cleared before close, so that the destructor does not close the same number again when fail
    // throws.
    _fd = -1;
    if (::close(fd) != 0) fail("cannot close " + _path, errno);
  }
  // rename() replaces a symbolic link at `to` itself.
  void rename_to(const std::string& to) {
    if (::rename(_path.c_str(), to.c_str()) != 0) fail("cannot rename " + _path + " to " + to, errno);
    _kept = true;
  }

 private:
  std::string _path;
  int _fd = -1;
  bool _kept = false;
};

}  // namespace

std::string diff_text(const NodeTable& nodes) {
  std::vector<std::pair<std::int64_t, DiffState>> node_lines;
  std::vector<std::tuple<std::int64_t, std::int64_t, DiffState>> link_lines;
  for (const auto& [id, n] : nodes) {
    if (id == 0) continue;
    if (n.state != DiffState::Eq) node_lines.emplace_back(id, n.state);
    n.for_each_link([&](const LinkData& l) {
      if (l.state == DiffState::Eq || l.id == 0) return;
      // A link held by nodes 5 and 9 gives (5, 9) from either end, and unique drops the second.
      // Ends that disagree on the state keep one line each.
      link_lines.emplace_back(std::min(id, l.id), std::max(id, l.id), l.state);
    });
  }
  std::sort(node_lines.begin(), node_lines.end());
  std::sort(link_lines.begin(), link_lines.end());
  link_lines.erase(std::unique(link_lines.begin(), link_lines.end()), link_lines.end());
  std::ostringstream os;
  // Under a global locale with digit grouping, id 1234567 could come out as 1,234,567.
  os.imbue(std::locale::classic());
  for (const auto& [id, s] : node_lines) os << state_char(s) << id << '\n';
  for (const auto& [a, b, s] : link_lines) os << state_char(s) << a << '/' << b << '\n';
  return os.str();
}

void write_diff_file(const std::string& path, const std::string& text) {
  const std::filesystem::path p(path);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  // The same folder keeps both names on one file system, which rename needs.
  temp_file tmp(dir + "/." + p.filename().string() + ".XXXXXX");
  tmp.write_all(text);
  tmp.rename_to(path);
}

}  // namespace tulk::show
