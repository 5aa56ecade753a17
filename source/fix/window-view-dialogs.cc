// The Channels, Quality and Property dialogs: shown without modality,
// their widgets drive the session directly.
#include "fix/window.hh"

#include "fix/fix-settings.hh"

namespace tulk::fix {

// The three dialogs are built in the window's constructor and live as long as it does, so showing
// one again keeps its widgets' state.
void Window::on_view_channels_triggered() { _channels->show(); }
void Window::on_view_quality_triggered() { _quality->show(); }
void Window::on_file_props_triggered() { _property->show(); }

// Channel 0 stands for no channel. An index of -1, as when the combo is emptied, has no data, so
// ok is false and the session receives 0 too. The range editor is usable only with a real channel.
void Window::on_select_global_currentIndexChanged(int index) {
  bool ok = false;
  const auto ch = _channels_ui.select_global->itemData(index).toUInt(&ok);
  _channels_ui.xfunc_global->setEnabled(ok && ch != 0);
  _session->select_global_changed(ok ? ch : 0);
}

void Window::on_select_closeup_currentIndexChanged(int index) {
  bool ok = false;
  const auto ch = _channels_ui.select_closeup->itemData(index).toUInt(&ok);
  _channels_ui.xfunc_closeup->setEnabled(ok && ch != 0);
  _session->select_closeup_changed(ok ? ch : 0);
}

void Window::on_xfunc_global_changed(double low, double up) { _session->xfunc_global_changed(low, up); }
void Window::on_xfunc_closeup_changed(double low, double up) { _session->xfunc_closeup_changed(low, up); }

void Window::on_select_scale_currentIndexChanged(int index) {
  bool ok = false;
  const int code = _quality_ui.select_scale->itemData(index).toInt(&ok);
  // Data that is not a number falls back to code 0, which restore_scale labels "1".
  _session->change_scale(ok ? code : 0);
}

void Window::on_total_slices_valueChanged(int value) { _session->change_total_slices(value); }
void Window::on_shown_slices_valueChanged(int value) { _session->change_shown_slices(value); }

void Window::on_quality_button_box_accepted() {
  bool ok = false;
  const int code = _quality_ui.select_scale->currentData().toInt(&ok);
  // The session already follows the widgets through their change slots; accepting only stores the
  // values for later windows.
  write_quality_settings(this, ok ? code : 0, _quality_ui.shown_slices->value(), _quality_ui.total_slices->value());
  _quality->hide();
}

void Window::on_quality_button_box_rejected() { _quality->hide(); }

void Window::on_update_details_clicked(bool) {
  // Prevents a second request while one is running; ui_set_statistics enables the button again.
  _property_ui.update_details->setEnabled(false);
  _session->update_details();
}

}  // namespace tulk::fix
