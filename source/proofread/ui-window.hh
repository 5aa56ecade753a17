// Ui_Window: the widgets, actions, menus and toolbar of the proofreading
// main window, built in code as a designer form would be.
//
// setupUi builds everything as Qt children of the window (raw pointers,
// Qt parent ownership), sets the texts (retranslateUi) and connects the
// window's slots by name over all its descendants. GUI thread only.
#pragma once

#include <QCoreApplication>

class QAction;
class QFrame;
class QLabel;
class QMainWindow;
class QMenu;
class QMenuBar;
class QSplitter;
class QStatusBar;
class QToolBar;
class QVBoxLayout;
class QWidget;

namespace tulk {
class range_widget_slave;
}

namespace tulk::proofread {

class Canvas;

class Ui_Window {
 public:
  QAction* file_open = nullptr;
  QAction* file_close = nullptr;
  QAction* file_launch = nullptr;
  QAction* file_options = nullptr;
  QAction* file_quit = nullptr;
  QAction* goto_target = nullptr;
  QAction* pick_current = nullptr;
  QAction* goto_next_node = nullptr;
  QAction* goto_next_cube = nullptr;
  QAction* neuron_create = nullptr;
  QAction* report_error = nullptr;
  QAction* reopen_error = nullptr;
  QAction* resolve_error = nullptr;
  QAction* view_refresh = nullptr;
  QAction* view_slice = nullptr;
  QAction* view_data_only = nullptr;
  QAction* view_config = nullptr;
  QAction* tracing_connect = nullptr;
  QAction* tracing_extend = nullptr;
  QAction* tracing_branch = nullptr;
  QAction* tracing_end = nullptr;
  QAction* tracing_end_as = nullptr;
  QAction* act_rec_mark1 = nullptr;
  QAction* act_rec_mark0 = nullptr;
  QAction* tracing_delete = nullptr;
  QAction* tracing_examine = nullptr;
  QAction* help_manual = nullptr;
  QAction* help_about = nullptr;
  QSplitter* splitter = nullptr;
  Canvas* canvas = nullptr;
  QWidget* sidebar = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QLabel* label_3 = nullptr;
  range_widget_slave* xfunc_slave = nullptr;
  QFrame* line = nullptr;
  QLabel* label = nullptr;
  QLabel* cur_node = nullptr;
  QLabel* label_4 = nullptr;
  QLabel* tgt_node = nullptr;
  QLabel* mode = nullptr;
  QMenuBar* menubar = nullptr;
  QMenu* menu_file = nullptr;
  QMenu* menu_edit = nullptr;
  QMenu* menu_tracing = nullptr;
  QMenu* menu_view = nullptr;
  QMenu* menu_help = nullptr;
  QStatusBar* statusbar = nullptr;
  QToolBar* toolbar = nullptr;

  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);

  // The two groups of actions the edit mode enables.
  void set_edit_enabled(bool on);
  void set_proofread_enabled(bool on);

 private:
  void create_actions(QMainWindow* window);
  void create_widgets(QMainWindow* window);
  void create_menus(QMainWindow* window);
};

}  // namespace tulk::proofread
