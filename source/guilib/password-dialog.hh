// The password prompt of the desktop programs' login: the target it logs in
// to, a password field and, after a refused login, the server's reason in
// red. The caller chooses the modality and reads get_password() once the
// dialog finished with Accepted; the password is kept nowhere else.
//
// Ownership: owns its form. Threads: the GUI thread only. Errors: none; a
// missing "dialog-password" theme icon leaves the icon empty.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace tulk {

class Ui_secret_dialog;

class PasswordDialog : public QDialog {
  Q_OBJECT

 public:
  PasswordDialog(const QString& title, const QString& target, const QString& error, QWidget* parent = nullptr);
  ~PasswordDialog() override;

  QString get_password() const;

 private:
  std::unique_ptr<Ui_secret_dialog> _ui;
};

}  // namespace tulk
