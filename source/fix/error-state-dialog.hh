// tulk::ErrorStateDialog: picks the state of an error annotation from six
// fixed rows; the editor and the proofreader both show it. The node-state
// form (ui_node_state_dialog.h) comes with it for the same two programs.
//
//   auto* d = new tulk::ErrorStateDialog(parent);
//   d->disable_rows({0, 1, 4});        // reporting: no open states
//   ... accepted: d->state() (nullopt without a current row)
//
// Ownership: a QDialog, owned by its creator. Threads: GUI thread.
// Errors: none.
#pragma once

#include <QDialog>

#include <initializer_list>
#include <optional>
#include <string>

#include "ui_error_state_dialog.h"

class QListWidgetItem;

namespace tulk {

class ErrorStateDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ErrorStateDialog(QWidget* parent = nullptr);

  // The value sent for a row: "" (unconfirmed), "invalid", "fixed",
  // "wontfix", "redundant", "deferred".
  static const char* state_of_row(int row);
  void disable_rows(std::initializer_list<int> rows);
  // The current row's value; nullopt when no row is current.
  std::optional<std::string> state() const;

  fix::Ui_ErrorStateDialog& form() noexcept { return _ui; }

 private Q_SLOTS:
  void on_button_box_accepted();
  void on_button_box_rejected();
  void on_list_itemActivated(QListWidgetItem* item);

 private:
  fix::Ui_ErrorStateDialog _ui;
};

}  // namespace tulk
