#include "guilib/detail/login-history.hh"

#include <QVariant>

namespace tulk::login_history {
namespace {

bool is_string(const QVariant& v) { return v.userType() == QMetaType::QString; }

// The stored values, newest first, as QVariants (the caller sorts out types).
QList<QVariant> stored_newest_first(QSettings& settings) {
  QList<QVariant> out;
  settings.beginGroup(hist_grp);
  const int n = settings.beginReadArray(hist_key);
  // Only the newest max_entries are ever kept: a hand-edited size such as
  // 2147483647 must not walk billions of empty slots on the GUI thread.
  const int oldest = n > max_entries ? n - max_entries : 0;
  for (int i = n - 1; i >= oldest; --i) {
    settings.setArrayIndex(i);
    out.append(settings.value(hist_key));
  }
  settings.endArray();
  settings.endGroup();
  return out;
}

// The list to store after logging in with entry; empty when nothing changes.
QStringList merged(const QString& entry, const QList<QVariant>& stored) {
  QStringList list{entry};
  for (int step = 0; step < stored.size(); ++step) {
    const QVariant& v = stored.at(step);
    if (!is_string(v)) continue;
    const QString text = v.toString();
    if (text == entry) {
      if (step == 0) return {};  // already the newest
      continue;
    }
    list.append(text);
    if (list.size() >= max_entries) break;
  }
  return list;
}

}  // namespace

QStringList read(QSettings& settings) {
  QStringList out;
  for (const QVariant& v : stored_newest_first(settings))
    if (is_string(v)) out.append(v.toString());
  return out;
}

QSettings::Status record(QSettings& settings, const QString& entry) {
  const QStringList list = merged(entry, stored_newest_first(settings));
  if (list.isEmpty()) return settings.status();
  settings.beginGroup(hist_grp);
  // The old array goes as a whole, so no dropped login lingers past the size.
  settings.remove(hist_key);
  settings.beginWriteArray(hist_key);
  for (int i = 0; i < list.size(); ++i) {
    settings.setArrayIndex(list.size() - 1 - i);
    settings.setValue(hist_key, list.at(i));
  }
  settings.endArray();
  settings.endGroup();
  settings.sync();
  return settings.status();
}

}  // namespace tulk::login_history
