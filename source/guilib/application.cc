#include "guilib/application.hh"

#include "corelib/dirs.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "corelib/tls-context.hh"
#include "guilib/detail/display-guard.hh"

#include <QIcon>
#include <QSurfaceFormat>

#include <algorithm>
#include <string>
#include <vector>

namespace tulk {
namespace {

// The command line Qt sees. QApplication keeps references to argc and the
// pointers, so the record outlives every Application.
struct FakeArgs {
  int argc = 0;
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

std::unique_ptr<FakeArgs> fake_args;

unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

QString from_view(std::string_view v) { return QString::fromUtf8(v.data(), static_cast<int>(v.size())); }

// The programs' icon straight from the bundle, for when no icon theme
// (the system's hicolor index shadows the bundle's) provides it.
QIcon bundle_icon() {
  QIcon icon;
  for (const char* size : {"16", "32", "64"})
    icon.addFile(QStringLiteral(":/icons/hicolor/%1/app-icon.png").arg(QLatin1String(size)));
  icon.addFile(QStringLiteral(":/icons/hicolor/scalable/app-icon.png"));
  return icon;
}

}  // namespace

Application* Application::_instance = nullptr;
int32_t Application::_inst_refc = 0;

void Application::create_instance() {
  TULK_INVARIANT(_instance==nullptr);
  auto args = std::make_unique<FakeArgs>();
  args->strings.emplace_back("tulk");
  for (std::string& s : args->strings) args->pointers.push_back(s.data());
  args->argc = static_cast<int>(args->pointers.size());
  // Not counted in argc; Qt may write past the arguments it removes.
  args->pointers.push_back(nullptr);
  fake_args = std::move(args);

  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setVersion(3, 3);
  QSurfaceFormat::setDefaultFormat(format);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

  application_PRIV::display_guard guard;
  _instance = std::unique_ptr<Application>(new Application(fake_args->argc, fake_args->pointers.data())).release();
}

void Application::destroy_instance() {
  TULK_INVARIANT(_instance!=nullptr);
  std::unique_ptr<Application> gone(std::exchange(_instance, nullptr));
}

Application* Application::instance() {
  TULK_INVARIANT(_instance!=nullptr);
  return _instance;
}

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv),
      _io(1),
      _ssl(connection::client_tls_context()),
      _pool(worker_count()),
      _translator(this) {
  load_translations();
  set_identity();
  set_icons();
}

Application::~Application() {
  // GUI work still queued may hold network objects of the io_context: it
  // goes now, while that is there (the QApplication would drop it after
  // the members). The pool stops first so that it queues no more; what a
  // dropped handler queues in turn is dropped on the next rounds.
  _pool.stop();
  _pool.join();
  for (int round = 0; round < 8; ++round) removePostedEvents(this, gui_work_event);
  // The members then go in reverse order: the pool, then the io_context.
  removeTranslator(&_translator);
}

void Application::load_translations() {
  const std::string_view data = datadir();
  const QString dir = data.empty() ? QStringLiteral(TULK_GUI_BUILD_TRANSLATIONS)
                                   : from_view(data) + QStringLiteral("/tulk/translations");
  print("1,: ", dir.toStdString());
  // The file is named by the interface language alone ("de.qm", ...).
  if (_translator.load(QLocale(), QString(), QString(), dir, QString())) installTranslator(&_translator);
}

void Application::set_identity() {
  setApplicationName(QStringLiteral("Tulk"));
  setApplicationVersion(QStringLiteral(TULK_VERSION));
  setOrganizationDomain(QStringLiteral("tulk.example.org"));
  setOrganizationName(QStringLiteral("Tulk"));
  setApplicationDisplayName(QStringLiteral("Tulk"));
}

void Application::set_icons() {
  QIcon::setThemeName(QStringLiteral("Adwaita"));
  QStringList paths = QIcon::themeSearchPaths();
  const std::string_view data = datadir();
  if (!data.empty()) paths.append(from_view(data) + QStringLiteral("/icons"));
  QIcon::setThemeSearchPaths(paths);

  QIcon icon = QIcon::fromTheme(organizationDomain() + QLatin1Char('.') + applicationName());
  if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("app-icon"));
  if (icon.isNull()) icon = bundle_icon();
  setWindowIcon(icon);
}

void Application::request_quit() { postEvent(instance(), std::make_unique<QEvent>(quit_request_event).release()); }

void Application::show_start_window(QWidget*) {}
void Application::show_start_window(Program*, int, char**, QWidget*) {}
void Application::show_options_dialog(QWidget&) {}
void Application::display_help(QWidget&, const QString&) {}

Application::use::use() {
  if (_inst_refc++ == 0) create_instance();
  TULK_INVARIANT(_instance!=nullptr);
}

Application::use::~use() {
  if (--_inst_refc == 0) destroy_instance();
}

}  // namespace tulk
