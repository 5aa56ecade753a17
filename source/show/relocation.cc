/*
 * Compares the environment before and after a relocation step: the constructor records which
 * listed variables exist, and complete() changes only those that appeared in between.
 */
#include "show/relocation.hh"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace tulk::show {
namespace {

// The XDG defaults that an unset variable stands for.
const char* system_default(std::string_view name) {
  if (name == "XDG_DATA_DIRS") return "/usr/local/share:/usr/share";
  if (name == "XDG_CONFIG_DIRS") return "/etc/xdg";
  return nullptr;
}

}  // namespace

RelocationGuard::RelocationGuard() {
  for (std::size_t i = 0; i < NAMES.size(); ++i) _was_set[i] = std::getenv(NAMES[i]) != nullptr;
}

void RelocationGuard::complete() const {
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    if (_was_set[i]) continue;
    const char* value = std::getenv(NAMES[i]);
    if (!value) continue;
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as missing.
    const bool exists = std::filesystem::exists(value, ec);
    if (const char* dflt = system_default(NAMES[i])) {
      // An existing /opt/x/share becomes /opt/x/share:/usr/local/share:/usr/share for
      // XDG_DATA_DIRS.
      const std::string joined = exists ? std::string(value) + ":" + dflt : std::string(dflt);
      ::setenv(NAMES[i], joined.c_str(), 1);
    } else if (!exists) {
      ::unsetenv(NAMES[i]);
    }
  }
}

}  // namespace tulk::show
