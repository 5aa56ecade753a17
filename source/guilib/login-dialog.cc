/*
 * Fills and reads the login form. The stored logins become history rows at construction, choosing
 * a row copies it into the user and repository fields, and accepting checks the fields, records
 * the login and closes the dialog. The on_ slots follow Qt's naming for automatic connection, so a
 * form object and its slot must be renamed together.
 */
#include "guilib/login-dialog.hh"

#include "corelib/locator.hh"
#include "corelib/print.hh"
#include "guilib/detail/login-history.hh"
#include "ui_login_dialog.h"

#include <exception>

namespace tulk {

login_dialog::login_dialog(QWidget* parent) : QDialog(parent), _ui(std::make_unique<Ui_login_dialog>()) {
  _ui->setupUi(this);
  _ui->repo->setValidator(new RepoValidator(this));  // Qt children of the dialog
  _ui->user->setValidator(new UserValidator(this));
  _ui->pass->setValidator(new PassValidator(this));
  QSettings settings;
  for (const QString& entry : login_history::read(settings)) _ui->history->addItem(entry);
}

login_dialog::~login_dialog() = default;

void login_dialog::get(std::string& user, std::string& host, std::uint16_t& port, std::string& repo,
                       std::string& password) {
  // The user name has its own field, so one parsed from the repository text is dropped.
  std::string ignored_user;
  try {
    parse_repo(_ui->repo->text().toStdString(), ignored_user, host, port, repo);
  } catch (const std::exception&) {
    // The validator accepts only what parses; an unaccepted dialog keeps
    // the caller's values.
  }
  user = _ui->user->text().toStdString();
  password = _ui->pass->text().toStdString();
}

void login_dialog::on_history_currentItemChanged(QListWidgetItem* current, QListWidgetItem*) {
  if (!current) return;
  const QString text = current->text();
  // Splits at the first '@': "ann@db:4000/x" gives user "ann" and repository "db:4000/x".
  const int at = text.indexOf(QLatin1Char('@'));
  // A stored string without '@' is no login; its row is hidden and the fields stay as they are.
  if (at < 0) {
    current->setHidden(true);
    return;
  }
  _ui->user->setText(text.left(at));
  _ui->repo->setText(text.mid(at + 1));
}

// Takes the same way as OK. A row holds no password, so with that field empty the dialog stays
// open.
void login_dialog::on_history_itemActivated(QListWidgetItem*) { on_button_box_accepted(); }

bool login_dialog::focus_first_unacceptable() {
  for (QLineEdit* field : {_ui->repo, _ui->user, _ui->pass})
    if (!field->hasAcceptableInput()) {
      field->setFocus(Qt::OtherFocusReason);
      return true;
    }
  return false;
}

void login_dialog::on_button_box_accepted() {
  if (focus_first_unacceptable()) return;
  const QString entry = QStringLiteral("%1@%2").arg(_ui->user->text().trimmed(), _ui->repo->text().trimmed());
  QSettings settings;
  const QSettings::Status status = login_history::record(settings, entry);
  // A failed save is only logged; accept() follows either way.
  if (status != QSettings::NoError) print(1, "failed to save settings: ", static_cast<int>(status));
  accept();
}

void login_dialog::on_button_box_rejected() { reject(); }

}  // namespace tulk
