// The editor's settings in the application's QSettings, group "fix":
// "scale-factor" (a scale code), "slice-params" (a point: x shown, y total
// slices) and "autosel-length" (micrometres, 0 switches the automatic
// selection off). Read when the window is built, written by the Quality
// dialog's Save and the length box.
//
// Ownership: values only. Threads: GUI thread (QSettings of the window).
// Errors: values of the wrong kind count as absent, and so does a NaN
// length; slice counts and lengths clamp to their widgets' ranges.
#pragma once

#include <cstdint>

class QObject;

namespace tulk::fix {

struct fix_settings {
  std::int32_t scale_code = 0;
  std::int32_t total_slices = 480;
  std::int32_t shown_slices = 480;
  double autosel_length = 30;
};

// default_scale: the code when none is stored (device pixel ratio - 1).
fix_settings read_fix_settings(QObject* parent, std::int32_t default_scale);
void write_quality_settings(QObject* parent, std::int32_t scale_code, std::int32_t shown, std::int32_t total);
void write_autosel_length(QObject* parent, double length);

}  // namespace tulk::fix
