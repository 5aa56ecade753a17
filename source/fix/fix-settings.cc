#include "fix/fix-settings.hh"

#include <QPoint>
#include <QSettings>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fix/scale-factors.hh"

namespace tulk::fix {
namespace {

constexpr std::int32_t kMaxSlices = 480;
constexpr double kMaxAutoselLength = 100;  // the length box's maximum

}  // namespace

std::size_t nearest_scale(std::int32_t code) noexcept {
  const double t = scale_factor_of(code);
  std::size_t best = 0;
  double best_d = std::abs(std::log(scale_factor_of(SCALE_FACTORS[0]) / t));
  for (std::size_t i = 1; i < SCALE_FACTORS.size(); ++i) {
    const double d = std::abs(std::log(scale_factor_of(SCALE_FACTORS[i]) / t));
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

fix_settings read_fix_settings(QObject* parent, std::int32_t default_scale) {
  fix_settings s;
  QSettings settings(parent);
  settings.beginGroup(QStringLiteral("fix"));
  bool ok = false;
  const QVariant scale = settings.value(QStringLiteral("scale-factor"));
  // Read wide: a code past 32 bits would wrap to some unrelated factor.
  const qlonglong code = scale.toLongLong(&ok);
  s.scale_code = scale.isValid() && ok ? static_cast<std::int32_t>(std::clamp<qlonglong>(
                                             code, std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max()))
                                       : default_scale;
  const QVariant slices = settings.value(QStringLiteral("slice-params"));
  if (slices.type() == QVariant::Point) {
    const QPoint p = slices.toPoint();
    // Sliders start at 1: a stored 0 would hide every slice.
    s.total_slices = std::clamp(p.y(), 1, kMaxSlices);
    s.shown_slices = std::clamp(p.x(), 1, s.total_slices);
  }
  const QVariant len = settings.value(QStringLiteral("autosel-length"));
  if (len.isValid() && len.canConvert<double>()) {
    // A hand-edited file may hold "nan" or "1e308": keep to the length
    // box's range, and NaN (no length at all) counts as absent.
    const double l = len.toDouble();
    if (!std::isnan(l)) s.autosel_length = std::clamp(l, 0.0, kMaxAutoselLength);
  }
  settings.endGroup();
  return s;
}

void write_quality_settings(QObject* parent, std::int32_t scale_code, std::int32_t shown, std::int32_t total) {
  QSettings settings(parent);
  settings.beginGroup(QStringLiteral("fix"));
  settings.setValue(QStringLiteral("scale-factor"), scale_code);
  settings.setValue(QStringLiteral("slice-params"), QPoint(shown, total));
  settings.endGroup();
}

void write_autosel_length(QObject* parent, double length) {
  QSettings settings(parent);
  settings.beginGroup(QStringLiteral("fix"));
  settings.setValue(QStringLiteral("autosel-length"), length);
  settings.endGroup();
}

}  // namespace tulk::fix
