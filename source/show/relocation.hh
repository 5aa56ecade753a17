// Completes the core's relocation step for a tree that does not carry the
// toolkit's own files (the build tree, a plain install under another
// prefix): a variable that fix_relocate set to a file or folder that does
// not exist is removed again, so the system's loaders, modules and
// catalogues are used; XDG_DATA_DIRS and XDG_CONFIG_DIRS keep the
// system's folders after the tree's own. Variables the user set are never
// touched. Call in main before other threads start.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace tulk::show {

class RelocationGuard {
 public:
  // Notes which variables are set before fix_relocate.
  RelocationGuard();
  // After fix_relocate: repairs what it set.
  void complete() const;

 private:
  static constexpr std::array<const char*, 6> NAMES = {"GDK_PIXBUF_MODULE_FILE", "GTK_IM_MODULE_FILE",
                                                       "GIO_MODULE_DIR", "XDG_DATA_DIRS",
                                                       "LIBINTL_RELOCATE", "XDG_CONFIG_DIRS"};
  std::array<bool, NAMES.size()> _was_set{};
};

}  // namespace tulk::show
