/*
 * Turns the directories fixed at build time into ones that fit where the executable really sits,
 * and finds the home and cache folders. The executable's directory is read from the kernel once
 * and classified against the configured bin directory. Each installation directory then passes
 * through resolve, which yields the configured text, a path built on the executable's directory,
 * or nothing. Results are kept in function-local statics, so the first caller does the work and
 * later ones share it.
 */
#include "corelib/dirs.hh"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "corelib/encode.hh"
#include "corelib/print.hh"

namespace tulk {
namespace {

constexpr std::string_view kConfBindir = TULK_CONF_BINDIR;

// Both members are filled together in self(); dir stays empty when the lookup failed.
struct SelfDir {
  std::string dir;
  install_placement where = install_placement::elsewhere;
};

// The running executable's path from the kernel. On Linux readlink does not
// say how long the path is, so a path that does not fit the 1024-byte buffer
// is measured again with a larger one for the message.
std::string find_selfdir() {
  char buf[1024];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return {};
  // readlink reports a cut path and an exact fit alike, so a completely filled buffer counts as
  // too small.
  if (static_cast<size_t>(n) == sizeof buf) {
    size_t need = 0;
    // Tries 2048, 4096 and so on up to 1 MiB. A 1500-byte path gives need 1501, the smallest
    // buffer it would not fill; need stays 0 if no size worked.
    for (size_t size = 2 * sizeof buf; size <= (1u << 20) && !need; size *= 2) {
      std::vector<char> big(size);
      const ssize_t m = readlink("/proc/self/exe", big.data(), big.size());
      if (m < 0) break;
      if (static_cast<size_t>(m) < size) need = static_cast<size_t>(m) + 1;
    }
    std::fprintf(stderr, "buffer too small; need size %u\n", static_cast<unsigned>(need));
    return {};
  }
  const std::string_view path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash));
}

const SelfDir& self() {
  static const SelfDir s = [] {
    SelfDir r;
    r.dir = find_selfdir();
    print(1, "bindir: ", r.dir);
    // An empty dir comes out as elsewhere, provided the configured bin directory is not empty
    // itself.
    r.where = dirs_PRIV::classify(r.dir, kConfBindir);
    return r;
  }();
  return s;
}

std::string resolve(std::string_view configured) {
  std::string answer;
  switch (self().where) {
    case install_placement::installed:
      answer = configured;
      break;
    case install_placement::relocated:
      // The relative part starts with a slash, so no separator is added; for the bin directory
      // itself it is empty and the answer is the executable's directory.
      answer = self().dir + dirs_PRIV::relative_from_bindir(kConfBindir, configured);
      break;
    case install_placement::elsewhere:
      break;
  }
  print(1, " dir: ", configured, ": ", answer);
  return answer;
}

std::string home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fallback size; ERANGE below means the
  // record did not fit and doubles the buffer.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return {};
  // pw_dir points into buf, so the text is copied into the returned string before buf goes away.
  return found->pw_dir;
}

// An error counts as "not there"; the callers then go on to create_directories, which throws if
// the trouble persists.
bool exists_no_throw(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

namespace dirs_PRIV {

const configured& configured_dirs() {
  static constexpr configured c{TULK_CONF_BINDIR,   TULK_CONF_DATADIR,   TULK_CONF_LIBDIR,
                                TULK_CONF_LIBEXECDIR, TULK_CONF_LOCALEDIR, TULK_CONF_SYSCONFDIR};
  return c;
}

// With "/usr/bin" configured, "/opt/tulk/bin" is relocated, while "/opt/sbin" ends in the same
// letters but has 's' before them and is elsewhere.
install_placement classify(std::string_view exedir, std::string_view conf_bindir) {
  if (exedir == conf_bindir) return install_placement::installed;
  const auto slash = conf_bindir.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? conf_bindir : conf_bindir.substr(slash + 1);
  if (last.empty() || exedir.size() < last.size()) return install_placement::elsewhere;
  if (exedir.substr(exedir.size() - last.size()) != last) return install_placement::elsewhere;
  // Without this test the index of the character before would wrap below zero.
  if (exedir.size() == last.size()) return install_placement::relocated;
  const char before = exedir[exedir.size() - last.size() - 1];
  return before == '/' || before == '\\' ? install_placement::relocated : install_placement::elsewhere;
}

// From "/usr/lib/tulk/bin" to "/usr/share" the shared folder ends at k = 5. The two slashes left
// in "lib/tulk/bin" add "../../" to the initial "/../", giving "/../../../share".
std::string relative_from_bindir(std::string_view b, std::string_view t) {
  size_t m = 0, k = 0;
  if (!t.empty() && t[0] == '/') {
    // Walk the common prefix, remembering where the last shared folder ends.
    size_t i = 1;
    k = 1;
    while (i < b.size() && i < t.size() && b[i] == t[i]) {
      // Only a slash moves k, so "/usr/lib" and "/usr/libexec" share "/usr/" and not "/usr/lib".
      if (b[i] == '/') k = i + 1;
      ++i;
    }
    if (i == b.size() && i == t.size()) return {};
    m = i;
  }
  std::string rel = "/../";
  for (size_t i = m; i < b.size(); ++i)
    if (b[i] == '/') rel += "../";
  rel.append(t.substr(std::min(k, t.size())));
  return rel;
}

}  // namespace dirs_PRIV

std::string_view selfdir() { return self().dir; }
install_placement placement() { return self().where; }

// Each function owns its static string, which is what keeps the returned view valid.
#define TULK_DEFINE_DIR(fn, conf)              \
  std::string_view fn() {                      \
    static const std::string d = resolve(conf); \
    return d;                                  \
  }
TULK_DEFINE_DIR(bindir, TULK_CONF_BINDIR)
TULK_DEFINE_DIR(datadir, TULK_CONF_DATADIR)
TULK_DEFINE_DIR(libdir, TULK_CONF_LIBDIR)
TULK_DEFINE_DIR(libexecdir, TULK_CONF_LIBEXECDIR)
TULK_DEFINE_DIR(localedir, TULK_CONF_LOCALEDIR)
TULK_DEFINE_DIR(sysconfdir, TULK_CONF_SYSCONFDIR)
#undef TULK_DEFINE_DIR

std::filesystem::path get_homedir() {
  // If the initialiser throws, the static stays unset and the next call tries again.
  static const std::filesystem::path home = [] {
    const char* env = std::getenv("HOME");
    std::filesystem::path p = env && *env ? std::string(env) : home_from_passwd();
    if (p.empty()) throw std::runtime_error("HOME not set");
    print("homedir: ", p);
    return p;
  }();
  return home;
}

std::filesystem::path get_cachedir() {
  static const std::filesystem::path dir = [] {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const std::filesystem::path base = xdg && *xdg ? std::filesystem::path(xdg) : get_homedir() / ".cache";
    std::filesystem::path d = base / "Tulk";
    // The tag is written only along with a new folder; an existing one is left as it is.
    if (!exists_no_throw(d)) {
      std::filesystem::create_directories(d);
      // Marks the folder for backup tools; failing to write it is harmless.
      std::ofstream(d / "CACHEDIR.TAG", std::ios::binary);
    }
    return d;
  }();
  return dir;
}

std::filesystem::path get_cachepath(std::string_view key) {
  const std::string h = calculate_sha256(key);
  const std::filesystem::path folder = get_cachedir() / h.substr(0, 2);
  if (!exists_no_throw(folder)) std::filesystem::create_directories(folder);
  return folder / h;
}

}  // namespace tulk
