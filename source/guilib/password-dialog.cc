/*
 * Fills the password form from the caller's title, target and optional error text, and ties the
 * button box directly to accept() and reject(). The password is not checked here; get_password()
 * returns what the field holds at the time of the call.
 */
#include "guilib/password-dialog.hh"

#include "ui_secret_dialog.h"

#include <QIcon>
#include <QPalette>

namespace tulk {
namespace {

void paint_red(QLabel& label) {
  QPalette palette = label.palette();
  const QColor red(239, 41, 41);
  // Each colour group is set by itself, because a colour given for one leaves the others
  // unchanged.
  palette.setColor(QPalette::Active, QPalette::WindowText, red);
  palette.setColor(QPalette::Inactive, QPalette::WindowText, red);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(141, 144, 145));
  label.setPalette(palette);
}

}  // namespace

PasswordDialog::PasswordDialog(const QString& title, const QString& target, const QString& error, QWidget* parent)
    : QDialog(parent), _ui(std::make_unique<Ui_secret_dialog>()) {
  _ui->setupUi(this);
  _ui->url->setText(target);
  paint_red(*_ui->err_msg);
  // A hidden label takes no room in a layout, whereas an empty one could leave a gap.
  if (error.isEmpty())
    _ui->err_msg->hide();
  else
    _ui->err_msg->setText(error);
  _ui->icon->setPixmap(QIcon::fromTheme(QStringLiteral("dialog-password")).pixmap(64, 64));
  setWindowTitle(title);
  connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

PasswordDialog::~PasswordDialog() = default;

QString PasswordDialog::get_password() const { return _ui->passwd->text(); }

}  // namespace tulk
