/*
 * Carries the session's requests into the window's widgets, dialogs, neuron list and canvas.
 * Nearly every method first tests the guard, so a request arriving after the window's deletion
 * does nothing or yields a neutral result. Text arrives as UTF-8 and is converted just before a
 * widget receives it. Requests that could echo back through the window's slots, such as filling a
 * channel combo or setting a slice slider, run with that widget's signals blocked.
 */
#include "fix/window-adapter.hh"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QStatusBar>
#include <QTextBrowser>

#include "fix/canvas.hh"
#include "fix/neuron-list.hh"

namespace tulk::fix {
namespace {

// Passes the length explicitly because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

}  // namespace

// Remembers whether the box was already blocked, so that nested blocking survives. A null box
// skips the call and leaves the helper inert.
Window::Adapter::ComboHelper::ComboHelper(QComboBox* box) : _box(box), _was_blocked(box && box->blockSignals(true)) {}

// Puts back the earlier blocking state instead of plainly unblocking. A moved-from helper holds a
// null box, so the state is restored once, by the last holder.
Window::Adapter::ComboHelper::~ComboHelper() {
  if (_box) _box->blockSignals(_was_blocked);
}

// The value travels as item data, which the window's currentIndexChanged slots read back as the
// channel number. With signals blocked, neither adding nor selecting here runs those slots.
void Window::Adapter::ComboHelper::add(std::string_view label, std::uint64_t value, bool select) {
  if (!_box) return;
  _box->addItem(QIcon(), qs(label), QVariant::fromValue<qulonglong>(value));
  if (select) _box->setCurrentIndex(_box->count() - 1);
}

void Window::Adapter::window_title(std::string_view text) {
  if (!gone()) _window->setWindowTitle(qs(text));
}

// Opens the box without waiting for it; once the user closes it, the window ends as failed.
void Window::Adapter::ui_critical_error(std::string_view text, std::string_view info, std::string_view details) const {
  if (!gone()) _window->critical_error(qs(text), qs(info), qs(details));
}

void Window::Adapter::critical_error(std::string_view text, std::string_view info, std::string_view details) {
  ui_critical_error(text, info, details);
}

void Window::Adapter::ui_ask_password(std::string_view target, std::string_view error) const {
  if (!gone()) _window->ask_password(qs(target), qs(error));
}

void Window::Adapter::ui_message(std::string_view text) const {
  // The message disappears by itself after 2000 milliseconds.
  if (!gone()) _window->_ui.statusbar->showMessage(qs(text), 2000);
}

void Window::Adapter::ui_ask_retry(std::string_view text, std::string_view info, std::string_view details) const {
  if (!gone()) _window->show_retry_dlg(qs(text), qs(info), qs(details));
}

void Window::Adapter::show_login_info(std::string_view addr, std::string_view user, std::string_view tier,
                                      std::string_view stage, std::string_view tier2) {
  if (gone()) return;
  auto& ui = _window->_property_ui;
  ui.addr->setText(qs(addr));
  ui.user->setText(qs(user));
  ui.tier->setText(qs(tier));
  ui.stage->setText(qs(stage));
  ui.tier2->setText(qs(tier2));
}

void Window::Adapter::ui_set_description(std::string_view text) {
  if (!gone()) _window->_property_ui.pos_info->setText(qs(text));
}

// Replaces the whole text and enables the details button again, which on_update_details_clicked
// had disabled.
void Window::Adapter::ui_set_statistics(std::string_view text) {
  if (gone()) return;
  _window->_property_ui.model_stats->setText(qs(text));
  _window->_property_ui.update_details->setEnabled(true);
}

// Appends to what is shown: "A" followed by "B" gives "A", a blank line, then "B". A second call
// appends again; only ui_set_statistics starts afresh.
void Window::Adapter::ui_set_detailed_statistics(std::string_view text) {
  if (gone()) return;
  QTextBrowser* b = _window->_property_ui.model_stats;
  b->setText(b->toPlainText() + QStringLiteral("\n\n") + qs(text));
}

void Window::Adapter::init_list() {
  if (!gone()) _window->init_list();
}

void Window::Adapter::list_select(node_id root) {
  if (!gone()) _window->list_select(root);
}

// The list exists only after init_list; an update that comes earlier is dropped.
void Window::Adapter::list_update(const edge_model::updater& up) {
  if (!gone() && _window->_list) _window->_list->update(up);
}

void Window::Adapter::display_login() {
  if (!gone()) _window->display_login();
}

// The box's signals stay blocked for as long as the caller keeps the returned helper, so it should
// live just for the filling. Any view other than 0 means the close-up.
Window::Adapter::ComboHelper Window::Adapter::combo(int view) {
  if (gone()) return ComboHelper(nullptr);
  return ComboHelper(view == 0 ? _window->_channels_ui.select_global : _window->_channels_ui.select_closeup);
}

// With on false and three entries, the frame stays usable and only the range editor goes grey;
// with a single entry, both do.
void Window::Adapter::ui_enable_channel(int view, bool on) {
  if (gone()) return;
  auto& ui = _window->_channels_ui;
  // The frame holds the combo too: it goes grey only when the catalog has
  // no channel of its kind, else choosing "Disabled" once would lock the
  // user out of every channel of that view.
  const QComboBox* box = view == 0 ? ui.select_global : ui.select_closeup;
  (view == 0 ? ui.frame_global : ui.frame_closeup)->setEnabled(on || box->count() > 1);
  (view == 0 ? ui.xfunc_global : ui.xfunc_closeup)->setEnabled(on);
}

void Window::Adapter::ui_set_range(int view, const std::array<double, 4>& state) {
  if (gone()) return;
  auto& ui = _window->_channels_ui;
  (view == 0 ? ui.xfunc_global : ui.xfunc_closeup)->set_state(state);
}

void Window::Adapter::ui_attach_slave(int view) {
  if (gone()) return;
  auto& ui = _window->_channels_ui;
  _window->_ui.xfunc_slave->set_master(view == 0 ? ui.xfunc_global : ui.xfunc_closeup);
}

// A name that matches no action is ignored.
void Window::Adapter::ui_enable_action(std::string_view object_name, bool on) {
  if (gone()) return;
  if (QAction* a = _window->action(qs(object_name))) a->setEnabled(on);
}

// The number is cast unchecked, so it must be a Qt::CursorShape value.
void Window::Adapter::ui_canvas_cursor(int shape) {
  if (!gone()) _window->_ui.canvas->setCursor(QCursor(static_cast<Qt::CursorShape>(shape)));
}

void Window::Adapter::ui_progress(bool on, int value) {
  if (gone()) return;
  _window->_progress->setEnabled(on);
  if (!on) _window->_progress->setValue(value);
}

void Window::Adapter::ui_update_canvas() {
  if (!gone()) _window->_ui.canvas->update();
}

void Window::Adapter::ui_indicate_can_edit(int flag) {
  if (gone()) return;
  QLabel* l = _window->_edit_indicator;
  const QIcon icon = QIcon::fromTheme(flag ? QStringLiteral("changes-allow-symbolic") : QStringLiteral("changes-prevent-symbolic"));
  // An empty label's size hint is empty; the status bar's line height then.
  QSize size = l->sizeHint();
  // If either side is too small, both are replaced: 40 by 12 becomes 16 by 16.
  if (size.width() < 16 || size.height() < 16) size = QSize(16, 16);
  l->setPixmap(icon.pixmap(size, QIcon::Normal, QIcon::Off));
  l->setProperty("can_edit", flag != 0);
}

// Three cases: a positive state enables the six highlight actions and disables reset, zero enables
// reset alone, and a negative state disables all seven.
void Window::Adapter::ui_enable_view_highlight(int state) {
  if (gone()) return;
  auto& ui = _window->_ui;
  for (QAction* a : {ui.view_hl_loop, ui.view_hl_upstream, ui.view_hl_downstream, ui.view_hl_neuron, ui.view_hl_raised,
                     ui.view_hl_orphan})
    a->setEnabled(state > 0);
  ui.view_hl_reset->setEnabled(state == 0);
}

void Window::Adapter::ui_set_slices(int which, int n) {
  if (gone()) return;
  QSlider* slider = which == 0 ? _window->_quality_ui.shown_slices : _window->_quality_ui.total_slices;
  // Without the blocker, setValue would run the valueChanged slot, which calls back into the
  // session.
  const QSignalBlocker block(slider);
  slider->setValue(n);
}

std::array<double, 2> Window::Adapter::ui_range_limits(int view) const {
  if (gone()) return {0, 1};
  auto& ui = _window->_channels_ui;
  const range_widget* r = view == 0 ? ui.xfunc_global : ui.xfunc_closeup;
  return {r->min(), r->max()};
}

// Qt keeps override cursors on a stack, so each call with true needs a matching call with false.
void Window::Adapter::ui_wait_cursor(bool on) {
  if (gone()) return;
  if (on)
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  else
    QGuiApplication::restoreOverrideCursor();
}

GLuint Window::Adapter::ui_canvas_framebuffer() const {
  return gone() ? 0 : _window->_ui.canvas->defaultFramebufferObject();
}

void Window::Adapter::ui_canvas_make_current() {
  if (!gone()) _window->_ui.canvas->makeCurrent();
}

void Window::Adapter::ui_canvas_done_current() {
  if (!gone()) _window->_ui.canvas->doneCurrent();
}

}  // namespace tulk::fix
