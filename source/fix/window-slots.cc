// The window's slots that forward an action to the session, and the
// context menus.
#include "fix/window.hh"

#include <QMenu>

#include "guilib/application.hh"

namespace tulk::fix {

// The position arrives relative to the canvas, while popup wants screen coordinates. popup returns
// at once, and the chosen action then arrives through its own slot.
void Window::on_canvas_customContextMenuRequested(QPoint pos) {
  _canvas_menu->popup(_ui.canvas->mapToGlobal(pos));
}

void Window::on_list_view_customContextMenuRequested(QPoint pos) {
  _neuron_menu->popup(_ui.list_view->mapToGlobal(pos));
}

// Goes through closeEvent, which also schedules the window's deletion.
void Window::on_file_close_triggered() { close(); }
void Window::on_file_launch_triggered() { Application::show_start_window(this); }
void Window::on_file_options_triggered() { Application::show_options_dialog(*this); }
void Window::on_file_quit_triggered() { Application::request_quit(); }
void Window::on_goto_target_triggered() { _session->goto_target(); }
// Picking the current position has no effect in this editor.
void Window::on_pick_current_triggered() {}
void Window::on_next_error_triggered() { _session->goto_next_error(); }
void Window::on_clear_state_triggered() { _session->clear_end_state(); }
void Window::on_raise_node_triggered() { _session->raise_node(); }
void Window::on_neuron_remove_triggered() { _session->remove_neuron(); }

// Toggled fires for switching off as well as on. When one view replaces another, only the newly
// checked action may call the session, or the view being left would be activated again.
void Window::on_view_global_toggled(bool checked) {
  if (checked) _session->activate_global_view();
}
void Window::on_view_closeup_toggled(bool checked) {
  if (checked) _session->activate_closeup_view();
}
// The mixed view is the close-up view.
void Window::on_view_mixed_toggled(bool checked) {
  if (checked) _session->activate_closeup_view();
}
// Unlike the view choices above, this is an independent switch, so both states are forwarded.
void Window::on_view_slice_toggled(bool checked) { _session->toggle_slice(checked); }
void Window::on_view_data_only_toggled(bool checked) { _session->toggle_data_only(checked); }
void Window::on_view_refresh_triggered() { _session->view_refresh(); }
void Window::on_view_hl_loop_triggered() { _session->highlight_loop(); }
// The argument gives the direction: -1 for upstream, 1 for downstream, and 0 for the neuron
// without a direction. The three slots differ in nothing else.
void Window::on_view_hl_upstream_triggered() { _session->highlight_neuron(-1); }
void Window::on_view_hl_downstream_triggered() { _session->highlight_neuron(1); }
void Window::on_view_hl_neuron_triggered() { _session->highlight_neuron(0); }
void Window::on_view_hl_raised_triggered() { _session->highlight_raised(); }
void Window::on_view_hl_orphan_triggered() { _session->highlight_orphan(); }
// ui_enable_view_highlight enables this action only at state 0, when the other highlight actions
// are disabled.
void Window::on_view_hl_reset_triggered() { _session->highlight_reset(); }
void Window::on_tracing_connect_triggered() { _session->tracing_connect(); }
void Window::on_tracing_extend_triggered() { _session->tracing_extend(); }
void Window::on_tracing_branch_triggered() { _session->tracing_branch(); }
void Window::on_tracing_end_triggered() { _session->tracing_end(); }
void Window::on_tracing_delete_triggered() { _session->tracing_delete(); }
void Window::on_tracing_examine_triggered() { _session->tracing_examine(); }
// The help and about dialogs belong to the application and not to the session, so they take just
// the window.
void Window::on_help_manual_triggered() { Application::display_help(*this, QStringLiteral("fix")); }
void Window::on_help_about_triggered() { Application::show_about_dialog(*this); }

}  // namespace tulk::fix
