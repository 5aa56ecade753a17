// The window's construction and end, its boxes, the login and password
// dialogs and the neuron list's selection.
#include "fix/window.hh"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>

#include <algorithm>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/canvas.hh"
#include "fix/editing-dialogs.hh"
#include "fix/error-state-dialog.hh"
#include "guilib/exit-status.hh"
#include "fix/fix-settings.hh"
#include "fix/neuron-list.hh"
#include "fix/resources/resources.hh"
#include "fix/scale-factors.hh"
#include "guilib/login-dialog.hh"
#include "guilib/password-dialog.hh"

namespace tulk::fix {

// shared_from_this requires that a shared_ptr already owns the session, as Window::create
// arranges. The window then holds its own share until its destructor.
Window::Window(Session* session) : QMainWindow(nullptr), _session(session->shared_from_this()) {
  // The dialogs are set up before the main form because that form's setupUi ends by connecting
  // slots by name among all the window's children. Widgets created later would not be connected to
  // their on_ slots.
  _channels = new QDialog(this);
  _channels_ui.setupUi(_channels);
  _quality = new QDialog(this);
  _quality_ui.setupUi(_quality);
  _property = new QDialog(this);
  _property_ui.setupUi(_property);
  _ui.setupUi(this);
  _ui.canvas->bind(session);
  // Indexes the actions by object name, which is how ui_enable_action finds them. This has to
  // follow setupUi, which creates them.
  for (QAction* a : findChildren<QAction*>()) _actions.insert(a->objectName(), a);
  use_bundled_icons();

  _edit_indicator = new QLabel(this);
  _progress = new QProgressBar(this);
  _progress->setTextVisible(false);
  _progress->setMaximumWidth(128);
  _progress->setMaximum(1000);
  _ui.statusbar->addPermanentWidget(_edit_indicator);
  _ui.statusbar->addPermanentWidget(_progress);

  _canvas_menu = new QMenu(QStringLiteral("&Canvas"), this);
  _canvas_menu->addAction(_ui.goto_target);
  _canvas_menu->addAction(_ui.pick_current);
  _canvas_menu->addAction(_ui.goto_position);
  _canvas_menu->addSeparator();
  _canvas_menu->addAction(_ui.neuron_create);
  _canvas_menu->addSeparator();
  _canvas_menu->addAction(_ui.resolve_error);
  _canvas_menu->addSeparator();
  _canvas_menu->addAction(_ui.raise_node);
  _neuron_menu = new QMenu(QStringLiteral("&Neuron"), this);
  _neuron_menu->addAction(_ui.neuron_create);
  _neuron_menu->addAction(_ui.neuron_rename);
  _neuron_menu->addAction(_ui.neuron_remove);

  // Comes last because it uses the canvas and the quality dialog's widgets.
  read_settings();
}

// Each of these dialogs is also a Qt child of the window. Deleting it here removes it from the
// child list, so the base class does not delete it again. The session's share goes last, so it
// outlives the dialogs.
Window::~Window() {
  print("Window::~PRIV");
  _error_state_dlg.reset();
  _file_dlg.reset();
  _select_type_dlg.reset();
  _login_dlg.reset();
  _password_dlg.reset();
  _input_dlg.reset();
  _rename_neuron_dlg.reset();
  _create_neuron_dlg.reset();
  _end_as_dlg.reset();
  _session.reset();
}

// The form looks its icons up in the theme only; the bundle's own icons
// (named after their actions, "tracing-connect" for tracing_connect) are
// invisible to that lookup and would leave blank tool buttons.
void Window::use_bundled_icons() {
  for (QAction* a : std::as_const(_actions)) {
    const QString name = a->objectName().replace(QLatin1Char('_'), QLatin1Char('-'));
    // An action without a bundled icon keeps whatever the form gave it.
    if (has_bundled_icon(name)) a->setIcon(theme_icon(name));
  }
}

void Window::read_settings() {
  // The pixel ratio minus one has the form of a scale code: a ratio of 2 gives 1, which
  // restore_scale labels "2".
  const fix_settings s = read_fix_settings(this, _ui.canvas->devicePixelRatio() - 1);
  _session->set_autosel_len(s.autosel_length);
  restore_scale(s.scale_code);
  // Blocked so that filling in the sliders does not reach the session through the valueChanged
  // slots; hand_settings passes the values on later.
  const bool total_blocked = _quality_ui.total_slices->blockSignals(true);
  const bool shown_blocked = _quality_ui.shown_slices->blockSignals(true);
  // The range must be set before the value, or a stored number beyond the slider's previous
  // maximum would be cut down to it.
  _quality_ui.total_slices->setRange(1, 480);
  _quality_ui.total_slices->setValue(s.total_slices);
  _quality_ui.shown_slices->setRange(1, 480);
  _quality_ui.shown_slices->setValue(s.shown_slices);
  _quality_ui.total_slices->blockSignals(total_blocked);
  _quality_ui.shown_slices->blockSignals(shown_blocked);
}

// Called by Window::create after the session has been given its window. The combo's index also
// serves as index into SCALE_FACTORS because restore_scale adds the entries in that order; max
// turns -1, no selection, into the first entry.
void Window::hand_settings() {
  // The session starts from its own defaults: give it what is shown.
  _session->change_scale(SCALE_FACTORS[static_cast<std::size_t>(std::max(0, _quality_ui.select_scale->currentIndex()))]);
  _session->change_total_slices(_quality_ui.total_slices->value());
  _session->change_shown_slices(_quality_ui.shown_slices->value());
}

void Window::restore_scale(int code) {
  QComboBox* box = _quality_ui.select_scale;
  const bool blocked = box->blockSignals(true);
  // Codes from 0 up are shown as whole numbers and negative ones as fractions: 0 gives "1", 1
  // gives "2", -1 gives "1/2" and -3 gives "1/4". The code itself is kept as item data for the
  // scale slot and for saving. Entries are appended, so a second call would list them twice.
  for (std::int32_t c : SCALE_FACTORS)
    box->addItem(QIcon(), c >= 0 ? QStringLiteral("%1").arg(c + 1) : QStringLiteral("1/%1").arg(1 - c), QVariant(c));
  box->setCurrentIndex(static_cast<int>(nearest_scale(code)));
  box->blockSignals(blocked);
}

void Window::closeEvent(QCloseEvent* event) {
  print("close");
  QMainWindow::closeEvent(event);
  // Deletion is put off because the window is still handling its own event.
  deleteLater();
}

void Window::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    _channels_ui.retranslateUi(_channels);
    _quality_ui.retranslateUi(_quality);
    _property_ui.retranslateUi(_property);
    _ui.retranslateUi(this);
  }
  QMainWindow::changeEvent(event);
}

// Runs from the finished signal of a box that is a child of this window, so the window must not be
// deleted before that signal has returned.
void Window::end_window(bool failed) {
  if (failed) note_failed_end();
  deleteLater();
}

// Boxes.

namespace {

QMessageBox* make_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                      QMessageBox::StandardButtons buttons) {
  auto* box = new QMessageBox(icon, title, text, buttons, parent);
  // The box deletes itself on closing, so callers keep no pointer and only connect to finished
  // before opening it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  return box;
}

}  // namespace

void Window::critical_error(const QString& text, const QString& info, const QString& details) {
  QMessageBox* box = make_box(this, QMessageBox::Critical, QStringLiteral("Critical Error"), text, QMessageBox::Close);
  if (!info.isEmpty()) {
    print("set info");
    box->setInformativeText(info);
  }
  if (!details.isEmpty()) {
    print("set detail");
    box->setDetailedText(details);
  }
  // Every way of closing the box emits finished, so the window ends even if the user presses
  // Escape. Naming this as context drops the connection if the window goes first.
  connect(box, &QDialog::finished, this, [this] { end_window(true); });
  box->open();
}

void Window::show_retry_dlg(const QString& text, const QString& info, const QString& details) {
  QMessageBox* box = make_box(this, QMessageBox::Warning, tr("Error"), text, QMessageBox::Retry | QMessageBox::Close);
  if (!info.isEmpty()) box->setInformativeText(info);
  if (!details.isEmpty()) box->setDetailedText(details);
  connect(box, &QDialog::finished, this, &Window::show_retry_dlg_cb);
  box->open();
}

// The result is the value of the button pressed. Anything but Retry ends the window as failed.
void Window::show_retry_dlg_cb(int result) {
  if (result == QMessageBox::Retry) {
    _session->retry_connect();
    return;
  }
  end_window(true);
}

void Window::ask_password(const QString& target, const QString& error) {
  // An error text means that an earlier attempt failed; it changes the title and is also shown in
  // the dialog.
  const QString title = error.isEmpty() ? tr("Authentication Required") : tr("Login Error");
  open_dialog(_password_dlg, std::make_unique<PasswordDialog>(title, target, error, this), &Window::ask_password_cb);
}

void Window::ask_password_cb(int result) {
  // Empties the member before the session is called, so a new password prompt can be opened in
  // response.
  std::unique_ptr<PasswordDialog> dlg = std::move(_password_dlg);
  if (!dlg) return;
  PasswordDialog* d = dlg.release();
  d->deleteLater();
  // The session gets an answer in either case; cancelling sends an empty password.
  _session->got_passwd(result == QDialog::Accepted ? d->get_password().toStdString() : std::string());
}

void Window::open_login_dialog() {
  open_dialog(_login_dlg, std::make_unique<login_dialog>(this), &Window::login_dialog_finished);
}

// Does not disable the open action itself, so that must already be disabled: login_dialog_finished
// checks for it.
void Window::display_login() { open_login_dialog(); }

void Window::on_file_open_triggered() {
  TULK_INVARIANT(_ui.file_open->isEnabled());
  open_login_dialog();
  // The dialog opens without waiting, so the action is disabled before login_dialog_finished can
  // run.
  _ui.file_open->setEnabled(false);
}

void Window::login_dialog_finished(int result) {
  TULK_INVARIANT(!_ui.file_open->isEnabled());
  std::unique_ptr<login_dialog> dlg = std::move(_login_dlg);
  if (!dlg) return;
  login_dialog* d = dlg.release();
  d->deleteLater();
  // Cancelling makes the open action available again. After acceptance it stays disabled while the
  // login goes on.
  if (result != QDialog::Accepted) {
    _ui.file_open->setEnabled(true);
    return;
  }
  Session::Args a;
  d->get(a.user, a.host, a.port, a.repo, a.password);
  // Must be set before login(), which takes no arguments of its own.
  _session->_args = std::move(a);
  _session->login();
}

// The neuron list.

void Window::init_list() {
  _list = new NeuronList(this);
  _ui.list_view->setModel(_list);
  _ui.list_view->setEnabled(true);
  // setModel gives the view a new selection model, so connecting any earlier would attach to the
  // wrong one or to none.
  connect(_ui.list_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &Window::list_view_selectionChanged);
}

// The signal carries only what changed. Moving from row 3 to row 5 brings both a selection and a
// deselection; handling the selection first and returning sends the session just the new node,
// without a 0 in between.
void Window::list_view_selectionChanged(QItemSelection selected, QItemSelection deselected) {
  if (!selected.indexes().isEmpty()) {
    _selected_row = selected.indexes().front().row();
    _selected_node = _list->get_node(static_cast<std::size_t>(_selected_row));
    _session->select_node(_selected_node);
    return;
  }
  if (_selected_row == -1) return;
  // Clears the selection only if the remembered row is among those deselected; other rows leave it
  // alone.
  for (const QModelIndex& i : deselected.indexes())
    if (i.row() == _selected_row) {
      _selected_row = -1;
      _selected_node = 0;
      _session->select_node(0);
      return;
    }
}

// Selects the row only if exactly one has this node; with none or several, the selection stays as
// it was. A changed selection passes through list_view_selectionChanged and so reaches the session
// as well.
void Window::list_select(node_id root) {
  if (!_list) return;
  int found = -1, count = 0;
  for (int r = 0; r < _list->rowCount(); ++r)
    if (_list->get_node(static_cast<std::size_t>(r)) == root) {
      found = r;
      ++count;
    }
  if (count != 1) return;
  _ui.list_view->selectionModel()->setCurrentIndex(
      _list->index(found, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Current | QItemSelectionModel::Rows);
}

// Searches by node and not by _selected_row, since updates may move rows: a neuron selected at row
// 4 that now stands at row 2 gives 2. Returns -1 with no list, no selection, or a node that is no
// longer listed.
int Window::current_list_row() const {
  if (!_list || _selected_node == 0) return -1;
  for (int r = 0; r < _list->rowCount(); ++r)
    if (_list->get_node(static_cast<std::size_t>(r)) == _selected_node) return r;
  return -1;
}

}  // namespace tulk::fix
