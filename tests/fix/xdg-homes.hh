// Temporary XDG_CACHE_HOME and XDG_CONFIG_HOME for a whole test program,
// set before main() so that the process-wide cache folder is computed under
// them and the user's own folders are never touched.
#pragma once

#include <stdlib.h>

#include <filesystem>

#include "testutil/temp-dir.hh"

namespace fix_testing {

class xdg_homes {
 public:
  xdg_homes() {
    ::setenv("XDG_CACHE_HOME", (_dir / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (_dir / "config").c_str(), 1);
  }
  std::filesystem::path cache() const { return _dir / "cache"; }

 private:
  tulk_test::TempDir _dir{"tulk-fix-xdg"};
};

inline const xdg_homes& homes() {
  static const xdg_homes h;
  return h;
}

// Forces the folders before any test reads them.
inline const bool homes_set = (homes(), true);

}  // namespace fix_testing
