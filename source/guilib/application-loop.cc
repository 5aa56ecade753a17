#include "guilib/about-dialog.hh"
#include "guilib/application.hh"
#include "guilib/detail/io-runner.hh"

#include "corelib/detail/tsan-handover.hh"
#include "corelib/print.hh"

#include <QMainWindow>
#include <QMessageBox>
#include <QWidget>

#include <chrono>
#include <exception>

namespace tulk {
namespace {

// A handler's failure, shown without blocking the loop.
void show_error_later(const QString& text) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, QCoreApplication::translate("tulk::Application", "Error"),
                                           text, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box.release()->show();  // Qt owns it from here and deletes it once closed
}

enum class close_step { closed, refused, none_left };

// Asks the first main window among the top-level widgets to close and
// deletes it when it agrees.
close_step close_first_main_window() {
  const QWidgetList tops = QApplication::topLevelWidgets();
  for (QWidget* widget : tops) {
    print("try: ", static_cast<const void*>(widget));
    auto* window = qobject_cast<QMainWindow*>(widget);
    if (!window) continue;
    if (!window->close()) return close_step::refused;
    std::unique_ptr<QMainWindow> gone(window);
    return close_step::closed;
  }
  return close_step::none_left;
}

}  // namespace

int Application::exec() { return instance()->run_loops(); }

int Application::run_loops() {
  _gui_thread.store(std::this_thread::get_id(), std::memory_order_release);
  application_PRIV::io_runner io(_io);
  const int code = QApplication::exec();
  io.finish(std::chrono::seconds(5));
  return code;
}

void Application::post_gui_work(std::unique_ptr<application_PRIV::gui_work> work) {
  // Qt's queue hands the work over under locks the sanitizer cannot see.
  handing_over(static_cast<QEvent*>(work.get()));
  postEvent(this, work.release(), Qt::NormalEventPriority);  // the event queue owns it now
}

bool Application::event(QEvent* event) {
  taken_over(event);  // before anything of it is read
  if (event->type() == gui_work_event) {
    run_gui_work(*event);
    return true;
  }
  if (event->type() == quit_request_event) {
    run_quit_request();
    return true;
  }
  return QApplication::event(event);
}

// Qt cannot carry an exception through its event loop: one thrown by a slot
// or an event handler (a key, a click, a paint) becomes an error box here
// instead of ending the program.
bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    print("event handler: ", e.what());
    show_error_later(QString::fromUtf8(e.what()));
  } catch (...) {
    show_error_later(QStringLiteral("unknown error"));
  }
  return false;
}

void Application::run_gui_work(QEvent& event) {
  auto* work = dynamic_cast<application_PRIV::gui_work*>(&event);
  if (!work) return;  // another sender's user event
  try {
    work->invoke();
  } catch (const std::exception& e) {
    show_error_later(QString::fromUtf8(e.what()));
  } catch (...) {
    show_error_later(QStringLiteral("unknown error"));
  }
}

void Application::run_quit_request() {
  print("quit request");
  for (;;) {
    switch (close_first_main_window()) {
      case close_step::closed:
        continue;
      case close_step::refused:
        return;
      case close_step::none_left:
        quit();
        return;
    }
  }
}

void Application::show_about_dialog(QWidget& parent) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<AboutDialog*>(widget);
    if (!dialog) continue;
    dialog->reset_page();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return;
  }
  // The parent owns it; it is found again among the top-level widgets.
  auto dialog = std::make_unique<AboutDialog>(&parent);
  dialog.release()->show();
}

}  // namespace tulk
