/*
 * Turns the main window's events and menu actions into calls on the canvas, the application and
 * the session held in _priv. set_args only stores the arguments; work starts once the canvas
 * reports ready, with those arguments or else through the login dialog. Closing leaves the
 * deletion to the event loop, and holds the program open for commits still running.
 */
#include "proofread/window.hh"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QMenu>
#include <QTimer>

#include "corelib/print.hh"
#include "guilib/application.hh"
#include "proofread/canvas.hh"
#include "guilib/exit-status.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

Window::Window() : _priv(std::make_shared<PRIV>(*this)) { _priv->setupUi(); }

Window::~Window() {
  print("window deleted");
  // Pending steps can keep the session alive after this window, so its way back is cut here, while
  // _priv is still held.
  _priv->_window = nullptr;
}

void Window::set_args(Args&& args) {
  // User ann, host db1, port 5432 and repo r give "ann@db1:5432/r[*]"; Qt shows the [*] as an
  // asterisk only while the window is marked modified.
  setWindowTitle(QStringLiteral("%1@%2:%3/%4[*]")
                     .arg(QString::fromStdString(args.user), QString::fromStdString(args.host))
                     .arg(args.port)
                     .arg(QString::fromStdString(args.repo)));
  _priv->_ui.tracing_examine->setEnabled(args.examine_enabled);
  // The move comes last because the lines above still read args.
  _priv->_args = std::move(args);
}

void Window::end_window(bool failed) {
  if (failed) note_failed_end();
  deleteLater();
}

void Window::closeEvent(QCloseEvent* event) {
  print("close");
  // A mark in flight is not dropped unseen: the program ends once its
  // reply is handled (finish_commit), or after 5 s at the latest.
  if (_priv->_commits_running.load() > 0) {
    QApplication::setQuitOnLastWindowClosed(false);
    _priv->_quit_when_idle = true;
    // The timer's context is the application, not this window, whose deletion would cancel the
    // timer.
    QTimer::singleShot(5000, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
  }
  QMainWindow::closeEvent(event);
  deleteLater();
}

void Window::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    // The display dialog has its own form object, so retranslating the window's form would leave
    // its texts in the old language.
    _priv->_ui_display.retranslateUi(_priv->_dlg_display);
    _priv->_ui.retranslateUi(this);
  }
  QMainWindow::changeEvent(event);
}

void Window::on_canvas_ready(std::error_code err) {
  print("canvas ready: ", err.message());
  if (err) {
    critical_error(tr("Unable to initialize canvas."), QString(), QString::fromStdString(err.message()));
    return;
  }
  // One repository per run: two repositories' models must never mix.
  _priv->_ui.file_open->setEnabled(false);
  if (_priv->_args) {
    _priv->post_start();
    return;
  }
  // Posted, so the dialog opens after this slot has returned; the QPointer covers a window deleted
  // in between.
  boost::asio::post(Application::instance()->get_executor(), [w = QPointer<Window>(this)] {
    if (w) w->open_login_dialog();
  });
}

void Window::on_canvas_customContextMenuRequested(const QPoint& pos) {
  print("context menu");
  // The position arrives in canvas coordinates, while popup expects global ones.
  _priv->_popup->popup(_priv->_ui.canvas->mapToGlobal(pos));
}

void Window::on_file_close_triggered() { close(); }

void Window::on_file_launch_triggered() { Application::show_start_window(this); }

void Window::on_file_options_triggered() { Application::show_options_dialog(*this); }

void Window::on_file_quit_triggered() { Application::request_quit(); }

void Window::on_view_slice_toggled(bool checked) {
  Canvas& canvas = *_priv->_ui.canvas;
  canvas.set_slice_mode(checked);
  canvas.apply_changes_stage1();
}

void Window::on_view_data_only_toggled(bool checked) {
  Canvas& canvas = *_priv->_ui.canvas;
  canvas.set_data_only(checked);
  canvas.apply_changes_stage1();
}

void Window::on_view_config_triggered() { _priv->_dlg_display->show(); }

void Window::on_help_manual_triggered() { Application::display_help(*this, QStringLiteral("fix")); }

void Window::on_help_about_triggered() {
  const QIcon icon = _priv->_ui.help_about->icon();
  for (const QSize& s : icon.availableSizes(QIcon::Normal, QIcon::Off)) print("size: ", s.width(), "x", s.height());
  Application::show_about_dialog(*this);
}

}  // namespace tulk::proofread
