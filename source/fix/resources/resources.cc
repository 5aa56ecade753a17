#include "fix/resources/resources.hh"

#include <QFile>
#include <QString>

static void register_fix_set() { Q_INIT_RESOURCE(fix); }

namespace tulk::fix {

void init_resources() {
  static const bool once = (register_fix_set(), true);
  (void)once;
}

QByteArray Resources::load(const char* path) const {
  init_resources();
  QFile f(QString(":") + QString::fromUtf8(path));
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  return f.readAll();
}

}  // namespace tulk::fix
