/*
 * Registers the compiled-in resource set on demand and serves icons and file contents from it.
 * Lookups in the set register it first.
 */
#include "fix/resources/resources.hh"

#include <QFile>
#include <QString>

// Stays outside the namespace because Q_INIT_RESOURCE does not work inside one.
static void register_fix_set() { Q_INIT_RESOURCE(fix); }

namespace tulk::fix {

void init_resources() {
  // A function-local static is initialised once, even with several threads calling.
  static const bool once = (register_fix_set(), true);
  (void)once;
}

static QString bundled_icon_path(const QString& name) { return QStringLiteral(":/icons/hicolor/32/%1.svg").arg(name); }

bool has_bundled_icon(const QString& name) {
  init_resources();
  return QFile::exists(bundled_icon_path(name));
}

QIcon theme_icon(const QString& name) {
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  return has_bundled_icon(name) ? QIcon(bundled_icon_path(name)) : QIcon(QStringLiteral("."));
}

QByteArray Resources::load(const char* path) const {
  init_resources();
  QFile f(QString(":") + QString::fromUtf8(path));
  // Text mode turns CRLF line ends into plain newlines.
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  return f.readAll();
}

}  // namespace tulk::fix
