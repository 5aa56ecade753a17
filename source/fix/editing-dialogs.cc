/*
 * Four modal-style forms that turn typed text or a list choice into one value for the caller. Each
 * getter reads its widget when called, so the value lives in the form alone. List rows only write
 * into that widget, and accepting adds no check of its own. setupUi connects the slots by their
 * on_object_signal names, so renaming a widget or slot silently breaks the link.
 */
#include "fix/editing-dialogs.hh"

namespace tulk::fix {

CreateNeuronDialog::CreateNeuronDialog(QWidget* parent) : QDialog(parent) { _ui.setupUi(this); }
std::string CreateNeuronDialog::name() const { return _ui.name->text().toStdString(); }
void CreateNeuronDialog::on_button_box_accepted() { accept(); }
void CreateNeuronDialog::on_button_box_rejected() { reject(); }

RenameNeuronDialog::RenameNeuronDialog(QWidget* parent) : QDialog(parent) { _ui.setupUi(this); }
std::string RenameNeuronDialog::name() const { return _ui.name->text().toStdString(); }
void RenameNeuronDialog::name(std::string_view preset) {
  // The size is passed because a string_view need not end in a null byte.
  _ui.name->setText(QString::fromUtf8(preset.data(), static_cast<int>(preset.size())));
}
void RenameNeuronDialog::on_button_box_accepted() { accept(); }
void RenameNeuronDialog::on_button_box_rejected() { reject(); }

SelectTypeDialog::SelectTypeDialog(QWidget* parent) : QDialog(parent) { _ui.setupUi(this); }
int SelectTypeDialog::type() const { return _ui.type->value(); }
void SelectTypeDialog::on_button_box_accepted() { accept(); }
void SelectTypeDialog::on_button_box_rejected() { reject(); }
void SelectTypeDialog::on_listWidget_currentRowChanged(int row) {
  // Qt reports row -1 when no row is current; the number already entered then stays. Row 3 sets
  // type 3.
  if (row >= 0) _ui.type->setValue(row);
}
void SelectTypeDialog::on_listWidget_itemActivated(QListWidgetItem*) { accept(); }

EndAsDialog::EndAsDialog(QWidget* parent) : QDialog(parent) { _ui.setupUi(this); }
std::string EndAsDialog::state() const { return _ui.state->text().toStdString(); }
void EndAsDialog::on_button_box_accepted() { accept(); }
void EndAsDialog::on_button_box_rejected() { reject(); }
void EndAsDialog::on_listWidget_currentItemChanged(QListWidgetItem* current, QListWidgetItem*) {
  // A null current item leaves the typed state alone.
  if (current) _ui.state->setText(current->text());
}
void EndAsDialog::on_listWidget_itemActivated(QListWidgetItem*) { accept(); }

}  // namespace tulk::fix
