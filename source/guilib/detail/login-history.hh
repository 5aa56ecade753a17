// The login history in the desktop settings: group "history", array "repo",
// each element one string under "repo", "user@host:port/repo-id". Element 0
// is the oldest; at most 16 are kept; passwords are never stored.
// Threads: the GUI thread (QSettings objects are not shared).
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

namespace tulk::login_history {

inline const QString hist_grp = QStringLiteral("history");
inline const QString hist_key = QStringLiteral("repo");
inline constexpr int max_entries = 16;

// The stored strings, newest first; values of other types are skipped.
QStringList read(QSettings& settings);

// Puts entry first, keeping the earlier distinct entries (newest first, up
// to 16 in all), and flushes the settings. Writes nothing when entry is
// already the newest. Returns the settings' status afterwards.
QSettings::Status record(QSettings& settings, const QString& entry);

}  // namespace tulk::login_history
