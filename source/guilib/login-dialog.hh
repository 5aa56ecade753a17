// The login dialog of the desktop programs and its field validators.
//
// tulk::login_dialog asks for the repository ("host:port/repo-id"), the
// user name and the password, checks each field as it is typed and keeps
// the last logins (user "@" repository, never a password) in the desktop
// settings, group "history", array "repo" (see login-history.hh). OK, Enter
// or activating a history row accepts it only when all three fields are
// acceptable; get() then reads them back.
//
// Ownership: the dialog owns its form and validators (Qt children). Threads:
// the GUI thread only. Errors: invalid input never leaves the dialog; a
// failure to store the history is a debug line and the login goes ahead.
#pragma once

#include <QDialog>
#include <QValidator>

#include <cstdint>
#include <memory>
#include <string>

class QListWidgetItem;

namespace tulk {

class Ui_login_dialog;

class login_dialog : public QDialog {
  Q_OBJECT

 public:
  explicit login_dialog(QWidget* parent = nullptr);
  ~login_dialog() override;

  // The accepted fields, as UTF-8. host, port and repo come from the
  // repository field and stay untouched when it does not parse.
  void get(std::string& user, std::string& host, std::uint16_t& port, std::string& repo,
           std::string& password);

 private slots:
  void on_history_currentItemChanged(QListWidgetItem* current, QListWidgetItem* previous);
  void on_history_itemActivated(QListWidgetItem* item);
  void on_button_box_accepted();
  void on_button_box_rejected();

 private:
  bool focus_first_unacceptable();

  std::unique_ptr<Ui_login_dialog> _ui;
};

}  // namespace tulk

// "host:port/repo-id": blanks inside, a bad port (not 1..65535) are Invalid;
// missing parts, and texts the core's locator parser refuses, Intermediate.
class RepoValidator : public QValidator {
  Q_OBJECT

 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
};

// A user name (a letter, then letters, digits and single dots, no final
// dot); never Invalid: the cursor moves behind the first offending byte.
class UserValidator : public QValidator {
  Q_OBJECT

 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
};

// Any non-empty text without a line feed or carriage return.
class PassValidator : public QValidator {
  Q_OBJECT

 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
};
