// The editor's small argument dialogs: a neuron name to create or rename,
// a node type for an attachment, an end state. Each accepts on OK (and on
// an activated list row where it has a list) and rejects on Cancel.
//
// Ownership: QDialogs owned by the window's dialog owners.
// Threads: GUI thread. Errors: none; values are read as typed (UTF-8,
// untrimmed, possibly empty).
#pragma once

#include <QDialog>

#include <string>
#include <string_view>

#include "ui_create_neuron_dialog.h"
#include "ui_node_state_dialog.h"
#include "ui_rename_neuron_dialog.h"
#include "ui_select_type_dialog.h"

class QListWidgetItem;

namespace tulk::fix {

class CreateNeuronDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CreateNeuronDialog(QWidget* parent = nullptr);
  std::string name() const;
  Ui_CreateNeuronDialog& form() noexcept { return _ui; }

 private Q_SLOTS:
  void on_button_box_accepted();
  void on_button_box_rejected();

 private:
  Ui_CreateNeuronDialog _ui;
};

class RenameNeuronDialog : public QDialog {
  Q_OBJECT

 public:
  explicit RenameNeuronDialog(QWidget* parent = nullptr);
  std::string name() const;
  void name(std::string_view preset);
  Ui_RenameNeuronDialog& form() noexcept { return _ui; }

 private Q_SLOTS:
  void on_button_box_accepted();
  void on_button_box_rejected();

 private:
  Ui_RenameNeuronDialog _ui;
};

class SelectTypeDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SelectTypeDialog(QWidget* parent = nullptr);
  int type() const;
  Ui_SelectTypeDialog& form() noexcept { return _ui; }

 private Q_SLOTS:
  void on_button_box_accepted();
  void on_button_box_rejected();
  void on_listWidget_currentRowChanged(int row);
  void on_listWidget_itemActivated(QListWidgetItem* item);

 private:
  Ui_SelectTypeDialog _ui;
};

class EndAsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit EndAsDialog(QWidget* parent = nullptr);
  std::string state() const;
  proofread::Ui_NodeStateDialog& form() noexcept { return _ui; }

 private Q_SLOTS:
  void on_button_box_accepted();
  void on_button_box_rejected();
  void on_listWidget_currentItemChanged(QListWidgetItem* current, QListWidgetItem* previous);
  void on_listWidget_itemActivated(QListWidgetItem* item);

 private:
  proofread::Ui_NodeStateDialog _ui;
};

}  // namespace tulk::fix
