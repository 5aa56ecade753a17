// tulk::proofread::Window: the proofreader's main window.
//
// The window owns its session (Window::PRIV, window-priv.hh) through a
// shared pointer; pending network steps hold further references, and the
// session reaches the window only through a guarded pointer on the GUI
// thread, so a window closed with a request pending leaves nothing
// dangling. The window ends itself (deleteLater) when closed, when a
// critical box is dismissed, when a retry box is answered with Close and
// when the password dialog is cancelled.
//
// Threads: GUI thread only; the session posts the message methods here.
// Errors: every failure reaches the user as one of the boxes below.
#pragma once

#include <QMainWindow>
#include <QString>

#include <memory>
#include <system_error>

#include "proofread/window-args.hh"

class QSettings;

namespace tulk::proofread {

class Window : public QMainWindow {
  Q_OBJECT

 public:
  using Args = window_args;
  class PRIV;

  Window();
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The command line's arguments, before the window is shown; starts
  // nothing until the canvas is ready.
  void set_args(Args&& args);

  // The four ways of telling the user about trouble, and the password.
  void critical_error(const QString& text, const QString& info, const QString& detail);
  void warning_msg(const QString& text, const QString& info);
  void show_retry_dlg(const QString& text, const QString& info, const QString& detail);
  void ask_password(const QString& prompt, const QString& error);
  void show_message(const QString& text);

  PRIV& priv() noexcept { return *_priv; }

  // The repository is selected and its catalog loaded: bring the model up
  // to date, then draw a seed.
  void enter_stage3();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Connected by hand when the dialog is made: kept out of the slots, whose
  // names Qt matches against the children at set-up.
  void on_login_dialog_finished(int result);
  void on_end_as_dialog_finished(int result);
  void error_state_dialog_finished(int result);

 private Q_SLOTS:
  void critical_error_cb(int result);
  void ask_password_cb(int result);
  void show_retry_dlg_cb(int result);
  void on_xfunc_closeup_changed(double low, double up);
  void on_select_closeup_currentIndexChanged(int index);
  void on_select_scale_currentIndexChanged(int index);
  void on_total_slices_valueChanged(int value);
  void on_shown_slices_valueChanged(int value);
  void on_canvas_ready(std::error_code err);
  void on_canvas_customContextMenuRequested(const QPoint& pos);
  void on_file_open_triggered();
  void on_file_close_triggered();
  void on_file_launch_triggered();
  void on_file_options_triggered();
  void on_file_quit_triggered();
  void on_view_slice_toggled(bool checked);
  void on_view_data_only_toggled(bool checked);
  void on_view_config_triggered();
  void on_help_manual_triggered();
  void on_help_about_triggered();
  void on_view_refresh_triggered();
  void on_goto_next_cube_triggered();
  void on_goto_next_node_triggered();
  void on_goto_target_triggered();
  void on_pick_current_triggered();
  void on_canvas_pick_changed();
  void on_canvas_selection_changed();
  void on_tracing_connect_triggered();
  void on_tracing_end_triggered();
  void on_tracing_end_as_triggered();
  void on_tracing_delete_triggered();
  void on_tracing_examine_triggered();
  void on_tracing_extend_triggered();
  void on_tracing_branch_triggered();
  void on_neuron_create_triggered();
  void on_report_error_triggered();
  void on_reopen_error_triggered();
  void on_resolve_error_triggered();

 private:
  void open_login_dialog();
  void end_window(bool failed);

  std::shared_ptr<PRIV> _priv;
};

}  // namespace tulk::proofread
