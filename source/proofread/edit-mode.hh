// The edit mode of the proofreading window: what the project's stage and
// the user's tier in the repository allow. A pure table; any thread.
#pragma once

namespace tulk::proofread {

struct edit_mode {
  const char* name;  // "Readonly", "Edit" or "Proofread" (untranslated)
  bool edit;         // edit rights: connect, extend, branch, delete, ...
  bool proofread;    // proofread rights: end, examined, report errors, ...
};

// Tiers and stages compare as unsigned numbers (0 root ... 4 restricted).
edit_mode mode_for(int stage, int tier);

}  // namespace tulk::proofread
