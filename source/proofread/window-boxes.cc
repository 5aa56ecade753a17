// The window's message boxes, the password dialog and the login path.
#include <QAction>
#include <QMessageBox>
#include <QStatusBar>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "guilib/application.hh"
#include "proofread/window-priv.hh"
#include "proofread/window.hh"

namespace tulk::proofread {
namespace {

// Window-modal, opened without blocking, owned by the window.
QMessageBox* make_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  // Created without buttons; each caller sets its own before opening the box.
  auto* box = new QMessageBox(icon, title, text, QMessageBox::NoButton, parent);
  box->setWindowModality(Qt::WindowModal);
  return box;
}

}  // namespace

void Window::critical_error(const QString& text, const QString& info, const QString& detail) {
  QMessageBox* box = make_box(this, QMessageBox::Critical, tr("Critical Error"), text);
  box->setStandardButtons(QMessageBox::Close);
  if (!info.isEmpty()) {
    print("set info");
    box->setInformativeText(info);
  }
  if (!detail.isEmpty()) {
    print("set detail");
    box->setDetailedText(detail);
  }
  // However the box is dismissed, the window ends, so callers must not count on the session going
  // on after this call. The call itself returns at once, before the user has answered.
  connect(box, &QDialog::finished, this, [this] { end_window(true); });
  box->open();
}

void Window::critical_error_cb(int) { end_window(true); }

// Nothing is connected to the box's closing, so the session simply carries on.
void Window::warning_msg(const QString& text, const QString& info) {
  QMessageBox* box = make_box(this, QMessageBox::Warning, tr("Error"), text);
  box->setStandardButtons(QMessageBox::Close);
  if (!info.isEmpty()) {
    print("set info");
    box->setInformativeText(info);
  }
  box->open();
}

void Window::show_retry_dlg(const QString& text, const QString& info, const QString& detail) {
  QMessageBox* box = make_box(this, QMessageBox::Warning, tr("Error"), text);
  box->setStandardButtons(QMessageBox::Retry | QMessageBox::Close);
  if (!info.isEmpty()) box->setInformativeText(info);
  if (!detail.isEmpty()) box->setDetailedText(detail);
  connect(box, &QDialog::finished, this, &Window::show_retry_dlg_cb);
  box->open();
}

// Retry starts again from the connect step, keeping the arguments already given. Closing the box
// in another way ends the window.
void Window::show_retry_dlg_cb(int result) {
  if (result == QMessageBox::Retry) {
    _priv->post_connect();
    return;
  }
  end_window(true);
}

// A non-empty error marks a repeated attempt and changes the title. The new dialog replaces an
// earlier one still held here, so only the newest is tracked.
void Window::ask_password(const QString& prompt, const QString& error) {
  const QString title = error.isEmpty() ? tr("Authentication Required") : tr("Login Error");
  auto* dlg = new PasswordDialog(title, prompt, error, this);
  dlg->setWindowModality(Qt::WindowModal);
  connect(dlg, &QDialog::finished, this, &Window::ask_password_cb);
  dlg->show();
  if (_priv->_dlg_password) _priv->_dlg_password->deleteLater();
  _priv->_dlg_password = dlg;
}

void Window::ask_password_cb(int result) {
  // Emptying the member first means a second call finds null and returns without posting a
  // password twice.
  QPointer<PasswordDialog> dlg = std::exchange(_priv->_dlg_password, nullptr);
  if (!dlg) return;
  // Deletion waits for the event loop, so the dialog outlives its own signal and the password can
  // still be read below.
  dlg->deleteLater();
  if (result != QDialog::Accepted) {
    end_window(false);
    return;
  }
  _priv->post_got_passwd(dlg->get_password().toStdString());
}

// The text disappears after 2000 ms.
void Window::show_message(const QString& text) { statusBar()->showMessage(text, 2000); }

void Window::open_login_dialog() {
  auto* dlg = new login_dialog(this);
  dlg->setWindowModality(Qt::WindowModal);
  connect(dlg, &QDialog::finished, this, &Window::on_login_dialog_finished);
  dlg->show();
  if (_priv->_dlg_login) _priv->_dlg_login->deleteLater();
  _priv->_dlg_login = dlg;
}

void Window::on_file_open_triggered() {
  TULK_INVARIANT(_priv->_ui.file_open->isEnabled());
  open_login_dialog();
  // The disabled action marks a login in progress and keeps a second dialog from being opened
  // through it; the finished handler checks this state.
  _priv->_ui.file_open->setEnabled(false);
}

void Window::on_login_dialog_finished(int result) {
  TULK_INVARIANT(!_priv->_ui.file_open->isEnabled());
  QPointer<login_dialog> dlg = std::exchange(_priv->_dlg_login, nullptr);
  if (!dlg) return;
  dlg->deleteLater();
  if (result != QDialog::Accepted) {
    // Only cancelling enables the action again; after an accepted login this handler leaves it
    // disabled.
    _priv->_ui.file_open->setEnabled(true);
    return;
  }
  Args a;
  dlg->get(a.user, a.host, a.port, a.repo, a.password);
  a.examine_enabled = true;
  // The arguments must be in place before the start step is posted, because from then on the io
  // thread uses them.
  set_args(std::move(a));
  _priv->post_start();
}

}  // namespace tulk::proofread
