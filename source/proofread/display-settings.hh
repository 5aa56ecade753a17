// The display settings the proofreader shares with the editor: group "fix"
// of the desktop settings store, keys "scale-factor" (int, a scale table
// value) and "slice-params" (QPoint: x shown, y total slices). Read only;
// this program writes none of them.
//
// Values of the wrong type (an INI store gives text) fall back to the
// defaults, slice counts are clamped to 0..480. GUI thread (QSettings).
#pragma once

#include <array>

class QSettings;

namespace tulk::proofread {

// Table value v: scale v + 1 when v >= 0, else 1 / (1 - v).
inline constexpr std::array<int, 4> SCALE_FACTORS{0, 1, 2, 3};
inline constexpr int MAX_SLICES = 480;

double scale_of(int value);
// "%1" of v + 1, or "1/%1" of 1 - v.
const char* scale_label_format(int value);
int scale_label_number(int value);
// Index into SCALE_FACTORS whose scale is nearest to value's by ratio;
// ties go to the earlier entry.
int nearest_scale_index(int value);

struct display_settings {
  int scale = 0;  // a table value as stored (not yet matched to the table)
  int shown = MAX_SLICES;
  int total = MAX_SLICES;
};

// default_scale: the table value used when none of type int is stored.
display_settings load_display_settings(QSettings& store, int default_scale);

}  // namespace tulk::proofread
