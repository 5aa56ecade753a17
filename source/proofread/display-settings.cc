/*
 * Converts scale table values to factors and labels, and reads the stored display settings,
 * checking the type of a value before using it.
 */
#include "proofread/display-settings.hh"

#include <QPoint>
#include <QSettings>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace tulk::proofread {

double scale_of(int value) { return value >= 0 ? value + 1.0 : 1.0 / (1.0 - value); }

const char* scale_label_format(int value) { return value >= 0 ? "%1" : "1/%1"; }

int scale_label_number(int value) { return value >= 0 ? value + 1 : 1 - value; }

int nearest_scale_index(int value) {
  const double s = scale_of(value);
  int best = -1;
  double best_d = 0;
  for (int i = 0; i < static_cast<int>(SCALE_FACTORS.size()); ++i) {
    // The logarithm measures distance as a ratio: for value -1 (scale 0.5), entry 0 is ln 2 away
    // and entry 1 is ln 4, so index 0 wins.
    const double d = std::fabs(std::log(scale_of(SCALE_FACTORS[i]) / s));
    if (best < 0 || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

display_settings load_display_settings(QSettings& store, int default_scale) {
  display_settings r;
  store.beginGroup(QStringLiteral("fix"));
  const QVariant scale = store.value(QStringLiteral("scale-factor"));
  r.scale = scale.userType() == QMetaType::Int ? scale.toInt() : default_scale;
  const QVariant slices = store.value(QStringLiteral("slice-params"));
  if (slices.userType() == QMetaType::QPoint) {
    const QPoint p = slices.toPoint();
    // The total is clamped first because it bounds shown: a stored (600, 500) gives 480 of 480.
    r.total = std::clamp(p.y(), 0, MAX_SLICES);
    r.shown = std::clamp(p.x(), 0, r.total);
  }
  store.endGroup();
  return r;
}

}  // namespace tulk::proofread
