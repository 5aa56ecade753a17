// The dialogs that collect a command's argument: opened window-modal
// without waiting, taken out of their owner when finished, and only an
// accepted one calls the session.
#include "fix/window.hh"

#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>

#include "fix/editing-dialogs.hh"
#include "fix/error-state-dialog.hh"
#include "fix/fix-settings.hh"
#include "fix/neuron-list.hh"

namespace tulk::fix {
namespace {

// Takes the finished dialog from its owner; it is deleted once control is
// back in the event loop, so it can still be read.
template <class D>
D* take(std::unique_ptr<D>& owner) {
  // The owner is empty from here on, so it can take a new dialog while the old one awaits
  // deletion. Deleting at once would destroy the dialog inside its own finished signal.
  D* d = owner.release();
  if (d) d->deleteLater();
  return d;
}

}  // namespace

// The position, noise and length prompts share the one owner _input_dlg; the handler passed here
// decides what the entered text means.
void Window::open_input_box(const QString& label, void (Window::*finished)(int)) {
  auto box = std::make_unique<QInputDialog>(this);
  box->setInputMode(QInputDialog::TextInput);
  box->setLabelText(label);
  open_dialog(_input_dlg, std::move(box), finished);
}

// Empties _input_dlg whatever the result. An empty return may mean a cancelled box or an accepted
// blank one, so callers that care must record acceptance beforehand.
QString Window::input_text(int result) {
  QInputDialog* box = take(_input_dlg);
  if (!box || result != QDialog::Accepted) return {};
  return box->textValue().trimmed();
}

void Window::on_goto_position_triggered() {
  open_input_box(QStringLiteral("Eg. @NODE_ID or (X,Y,Z)"), &Window::position_dialog_finished);
}

void Window::position_dialog_finished(int result) {
  // Must be worked out before input_text, which releases _input_dlg and would make this test false
  // every time.
  const bool accepted = result == QDialog::Accepted && _input_dlg;
  const std::string text = input_text(result).toStdString();
  // An accepted blank text is still forwarded; only cancelling keeps the session out of it.
  if (accepted) _session->goto_position(text);
}

void Window::on_select_noise_triggered() {
  open_input_box(QStringLiteral("Format: MAX_NUM_NODES MAX_LENGTH"), &Window::noise_spec_dialog_finished);
}

void Window::noise_spec_dialog_finished(int result) {
  // Read before input_text empties the owner, as in position_dialog_finished.
  const bool accepted = result == QDialog::Accepted && _input_dlg;
  const std::string text = input_text(result).toStdString();
  if (accepted) _session->select_noise(text);
}

void Window::on_autosel_length_triggered() {
  auto box = std::make_unique<QInputDialog>(this);
  box->setInputMode(QInputDialog::DoubleInput);
  box->setDoubleMaximum(100.0);
  box->setDoubleMinimum(0.0);
  box->setDoubleDecimals(1);
  // Range and decimals are set first, so the stored length is fitted to them: 7.26 appears as 7.3,
  // and 250 as 100.
  box->setDoubleValue(read_fix_settings(this, 0).autosel_length);
  box->setLabelText(QStringLiteral("Length (um) for automatic selection"));
  open_dialog(_input_dlg, std::move(box), &Window::autosel_length_dialog_finished);
}

// Stores the length in the settings for later windows and also hands it to the session, which
// would otherwise keep using the old one.
void Window::autosel_length_dialog_finished(int result) {
  QInputDialog* box = take(_input_dlg);
  if (!box || result != QDialog::Accepted) return;
  const double len = box->doubleValue();
  write_autosel_length(this, len);
  _session->set_autosel_len(len);
}

void Window::on_resolve_error_triggered() {
  open_dialog(_error_state_dlg, std::make_unique<ErrorStateDialog>(this), &Window::error_state_dialog_finished);
}

void Window::error_state_dialog_finished(int result) {
  ErrorStateDialog* d = take(_error_state_dlg);
  if (!d || result != QDialog::Accepted) return;
  // The dialog can be accepted with no state chosen; then nothing is sent.
  if (const auto state = d->state()) _session->resolve_error(*state);
}

// Uses the same dialog class and owner as on_resolve_error_triggered, but with three rows
// disabled. The finished handler is what makes the choice a report and not a resolution.
void Window::on_report_error_triggered() {
  auto d = std::make_unique<ErrorStateDialog>(this);
  d->disable_rows({0, 1, 4});
  open_dialog(_error_state_dlg, std::move(d), &Window::error_state_dialog_rep_finished);
}

void Window::error_state_dialog_rep_finished(int result) {
  ErrorStateDialog* d = take(_error_state_dlg);
  if (!d || result != QDialog::Accepted) return;
  if (const auto state = d->state()) _session->report_error(*state);
}

void Window::on_neuron_create_triggered() {
  open_dialog(_create_neuron_dlg, std::make_unique<CreateNeuronDialog>(this), &Window::create_neuron_dialog_finished);
}

void Window::create_neuron_dialog_finished(int result) {
  CreateNeuronDialog* d = take(_create_neuron_dlg);
  if (d && result == QDialog::Accepted) _session->create_neuron(d->name());
}

// Needs a selected neuron that is still in the list; otherwise no dialog opens. The current name
// is filled in as the starting text.
void Window::on_neuron_rename_triggered() {
  const int row = current_list_row();
  if (row < 0) return;
  auto d = std::make_unique<RenameNeuronDialog>(this);
  d->name(_list->get_name(static_cast<std::size_t>(row)));
  open_dialog(_rename_neuron_dlg, std::move(d), &Window::rename_neuron_dialog_finished);
}

void Window::rename_neuron_dialog_finished(int result) {
  RenameNeuronDialog* d = take(_rename_neuron_dlg);
  if (!d || result != QDialog::Accepted) return;
  // Looked up again because the list may have changed while the dialog was open. If the neuron has
  // left the list, the new name is dropped.
  const int row = current_list_row();
  if (row < 0) return;
  std::string name = d->name();
  // Accepting the name unchanged sends no command. The comparison uses the list's name as it is
  // now, not the one the dialog started with.
  if (name != _list->get_name(static_cast<std::size_t>(row))) _session->rename_neuron(std::move(name));
}

void Window::on_tracing_attach_triggered() {
  open_dialog(_select_type_dlg, std::make_unique<SelectTypeDialog>(this), &Window::tracing_attach_dialog_finished);
}

// The type is read after take, which works because the dialog is only scheduled for deletion.
void Window::tracing_attach_dialog_finished(int result) {
  SelectTypeDialog* d = take(_select_type_dlg);
  if (d && result == QDialog::Accepted) _session->tracing_attach(d->type());
}

void Window::on_tracing_end_as_triggered() {
  open_dialog(_end_as_dlg, std::make_unique<EndAsDialog>(this), &Window::end_as_dialog_finished);
}

void Window::end_as_dialog_finished(int result) {
  EndAsDialog* d = take(_end_as_dlg);
  if (d && result == QDialog::Accepted) _session->tracing_end_as(d->state());
}

void Window::on_tools_save_img_triggered() {
  auto d = std::make_unique<QFileDialog>(this, QStringLiteral("Please choose a NRRD file to save."), QString(),
                                         QString());
  d->setAcceptMode(QFileDialog::AcceptSave);
  d->setDefaultSuffix(QStringLiteral("nrrd"));
  // AnyFile lets the user type the name of a file that does not exist yet.
  d->setFileMode(QFileDialog::AnyFile);
  d->setNameFilter(QStringLiteral("NRRD file (*.nrrd)"));
  open_dialog(_file_dlg, std::move(d), &Window::save_img_dialog_finished);
}

void Window::save_img_dialog_finished(int result) {
  QFileDialog* d = take(_file_dlg);
  // The selection is checked for emptiness because front() on an empty list is undefined.
  if (!d || result != QDialog::Accepted || d->selectedFiles().isEmpty()) return;
  // Only the file name is examined for a suffix: "/data/run.1/cell" becomes
  // "/data/run.1/cell.nrrd", while "cell.v2" already has one and stays as it is.
  QString path = d->selectedFiles().front();
  // Qt adds no suffix when a folder of the path has a dot in its name.
  if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".nrrd");
  _session->save_img(path.toStdString());
}

}  // namespace tulk::fix
