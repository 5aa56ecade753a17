// Installation, home and cache directories.
//
// The installation directories are found relative to the running
// executable, so an installed tree can be moved: an executable in the
// configured bin directory gets the configured directories; one in any
// other directory whose last component is that of the configured bin
// directory ("bin") gets its own directory followed by the relative path
// from the configured bin directory (for example <dir>/../share); any other
// executable gets empty texts, which callers treat as "undetermined".
//
// Every value is computed once, on first use, in a thread-safe way, and
// stays valid (the views included) until the process ends. Changing HOME or
// XDG_CACHE_HOME afterwards has no effect.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tulk {

// The directory of the running executable; empty when it was not found.
std::string_view selfdir();

std::string_view bindir();
std::string_view datadir();
std::string_view libdir();
std::string_view libexecdir();
std::string_view localedir();
std::string_view sysconfdir();

// HOME, or the password database's home of the real user when HOME is not
// set (or empty); throws std::runtime_error "HOME not set" when neither
// gives one.
std::filesystem::path get_homedir();

// $XDG_CACHE_HOME/Tulk (or ~/.cache/Tulk), created with its parents and an
// empty CACHEDIR.TAG when missing. File system errors propagate.
std::filesystem::path get_cachedir();

// <cachedir>/<h[0..1]>/<h>, h being the hexadecimal SHA-256 of the key; the
// parent folder is created when missing.
std::filesystem::path get_cachepath(std::string_view key);

enum class install_placement { installed = 1, relocated = 2, elsewhere = 3 };

// Where the running executable sits relative to the configured bin dir.
install_placement placement();

namespace dirs_PRIV {
// The pure steps behind the directory functions, exposed for tests.

// The directories fixed by the build, before relocation.
struct configured {
  std::string_view bindir, datadir, libdir, libexecdir, localedir, sysconfdir;
};
const configured& configured_dirs();

// Placement of an executable directory given the configured bin directory.
install_placement classify(std::string_view exedir, std::string_view conf_bindir);

// The path to append to a relocated bin directory to reach `target`,
// starting with "/../" (empty for the bin directory itself). Not normalised.
std::string relative_from_bindir(std::string_view conf_bindir, std::string_view target);
}  // namespace dirs_PRIV

}  // namespace tulk
