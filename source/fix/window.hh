// tulk::fix::Window: the editor's main window. It shows the form (actions,
// menus, the canvas, the neuron list), the three view dialogs and the
// editing dialogs, and forwards every user choice to the session; what is
// enabled when is the session's state table's business.
//
//   auto* w = tulk::fix::Window::create(std::move(args));  // not shown yet
//   w->show();                                             // ends itself
//
// Ownership: the window shares the session with its canvas and with the
// session's pending work; it deletes itself (deleteLater) when closed, when
// a critical-error box is dismissed and when a retry box is closed. The
// session reaches it only through Window::Adapter (window-adapter.hh),
// whose guard pointer makes calls after that do nothing.
// Threads: GUI thread only.
// Errors: failures reach the user as boxes; a session that no shared
// pointer owns makes the constructor throw std::bad_weak_ptr.
#pragma once

#include <QDialog>
#include <QHash>
#include <QItemSelection>
#include <QMainWindow>
#include <QPoint>
#include <QString>

#include <memory>
#include <optional>

#include "fix/session.hh"
#include "ui_channels_dialog.h"
#include "ui_property_dialog.h"
#include "ui_quality_dialog.h"
#include "ui_window.h"

class QAction;
class QFileDialog;
class QInputDialog;
class QLabel;
class QMenu;
class QProgressBar;

namespace tulk {
class ErrorStateDialog;
class PasswordDialog;
class login_dialog;
}  // namespace tulk

namespace tulk::fix {

class CreateNeuronDialog;
class EndAsDialog;
class NeuronList;
class RenameNeuronDialog;
class SelectTypeDialog;

class Window : public QMainWindow {
  Q_OBJECT

 public:
  class Adapter;

  static Window* create(std::optional<Session::Args>&& args);

  explicit Window(Session* session);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void critical_error(const QString& text, const QString& info, const QString& details);
  void show_retry_dlg(const QString& text, const QString& info, const QString& details);
  void ask_password(const QString& target, const QString& error);
  void display_login();
  void init_list();
  void list_select(node_id root);

  // The form's action of that object name, or null.
  QAction* action(const QString& object_name) const { return _actions.value(object_name); }

  // Read by tests.
  Session& session() noexcept { return *_session; }
  NeuronList* neuron_list() noexcept { return _list; }
  int selected_row() const noexcept { return _selected_row; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private Q_SLOTS:
  void on_update_details_clicked(bool checked);
  void on_canvas_customContextMenuRequested(QPoint pos);
  void on_list_view_customContextMenuRequested(QPoint pos);
  void on_file_open_triggered();
  void on_file_close_triggered();
  void on_file_props_triggered();
  void on_file_launch_triggered();
  void on_file_options_triggered();
  void on_file_quit_triggered();
  void on_goto_target_triggered();
  void on_pick_current_triggered();
  void on_goto_position_triggered();
  void position_dialog_finished(int result);
  void on_next_error_triggered();
  void on_clear_state_triggered();
  void on_resolve_error_triggered();
  void error_state_dialog_finished(int result);
  void on_report_error_triggered();
  void error_state_dialog_rep_finished(int result);
  void on_raise_node_triggered();
  void on_select_noise_triggered();
  void noise_spec_dialog_finished(int result);
  void on_autosel_length_triggered();
  void autosel_length_dialog_finished(int result);
  void on_neuron_create_triggered();
  void create_neuron_dialog_finished(int result);
  void on_neuron_rename_triggered();
  void rename_neuron_dialog_finished(int result);
  void on_neuron_remove_triggered();
  void on_view_global_toggled(bool checked);
  void on_view_closeup_toggled(bool checked);
  void on_view_mixed_toggled(bool checked);
  void on_view_slice_toggled(bool checked);
  void on_view_data_only_toggled(bool checked);
  void on_view_refresh_triggered();
  void on_view_hl_loop_triggered();
  void on_view_hl_upstream_triggered();
  void on_view_hl_downstream_triggered();
  void on_view_hl_neuron_triggered();
  void on_view_hl_raised_triggered();
  void on_view_hl_orphan_triggered();
  void on_view_hl_reset_triggered();
  void on_view_channels_triggered();
  void on_xfunc_global_changed(double low, double up);
  void on_xfunc_closeup_changed(double low, double up);
  void on_select_global_currentIndexChanged(int index);
  void on_select_closeup_currentIndexChanged(int index);
  void on_view_quality_triggered();
  void on_select_scale_currentIndexChanged(int index);
  void on_total_slices_valueChanged(int value);
  void on_shown_slices_valueChanged(int value);
  void on_quality_button_box_rejected();
  void on_quality_button_box_accepted();
  void on_tracing_connect_triggered();
  void on_tracing_extend_triggered();
  void on_tracing_branch_triggered();
  void on_tracing_attach_triggered();
  void tracing_attach_dialog_finished(int result);
  void on_tracing_end_triggered();
  void on_tracing_end_as_triggered();
  void end_as_dialog_finished(int result);
  void on_tracing_delete_triggered();
  void on_tracing_examine_triggered();
  void on_tools_save_img_triggered();
  void save_img_dialog_finished(int result);
  void on_help_manual_triggered();
  void on_help_about_triggered();
  void show_retry_dlg_cb(int result);
  void ask_password_cb(int result);
  void login_dialog_finished(int result);
  void list_view_selectionChanged(QItemSelection selected, QItemSelection deselected);

 private:
  // Window-modal, not waited for, its finished signal to the slot.
  template <class D, class Slot>
  D* open_dialog(std::unique_ptr<D>& owner, std::unique_ptr<D> dlg, Slot finished);
  void open_login_dialog();
  void open_input_box(const QString& label, void (Window::*finished)(int));
  QString input_text(int result);
  void use_bundled_icons();
  void read_settings();
  // Once the session knows the window: the stored scale and slices.
  void hand_settings();
  void restore_scale(int code);
  void end_window(bool failed);
  // The row that names the list selection, or -1; never past the end.
  int current_list_row() const;

  std::shared_ptr<Session> _session;
  Ui_Window _ui;
  Ui_ChannelsDialog _channels_ui;
  QDialog* _channels = nullptr;
  Ui_QualityDialog _quality_ui;
  QDialog* _quality = nullptr;
  Ui_PropertyDialog _property_ui;
  QDialog* _property = nullptr;
  QMenu* _canvas_menu = nullptr;
  QMenu* _neuron_menu = nullptr;
  std::unique_ptr<EndAsDialog> _end_as_dlg;
  std::unique_ptr<CreateNeuronDialog> _create_neuron_dlg;
  std::unique_ptr<RenameNeuronDialog> _rename_neuron_dlg;
  std::unique_ptr<QInputDialog> _input_dlg;
  std::unique_ptr<PasswordDialog> _password_dlg;
  std::unique_ptr<login_dialog> _login_dlg;
  std::unique_ptr<SelectTypeDialog> _select_type_dlg;
  std::unique_ptr<QFileDialog> _file_dlg;
  std::unique_ptr<ErrorStateDialog> _error_state_dlg;
  NeuronList* _list = nullptr;
  int _selected_row = -1;
  node_id _selected_node = 0;  // the root last sent to select_node
  // The state table enables actions by name on every change: found once.
  QHash<QString, QAction*> _actions;
  QLabel* _edit_indicator = nullptr;
  QProgressBar* _progress = nullptr;
  // Adapter reaches the form, the dialogs and the status bar.
  friend class Adapter;
};

// Storing the new dialog destroys an older one of its kind, unreported.
template <class D, class Slot>
D* Window::open_dialog(std::unique_ptr<D>& owner, std::unique_ptr<D> dlg, Slot finished) {
  D* d = dlg.get();
  d->setWindowModality(Qt::WindowModal);
  connect(d, &QDialog::finished, this, finished);
  d->show();
  owner = std::move(dlg);
  return d;
}

}  // namespace tulk::fix
