// Ui_DisplayDialog: the "Display Settings" dialog form (close-up channel
// and its contrast, scale factor, slice counts), built in code as a
// designer form would be. Raw pointers, Qt parent ownership; GUI thread.
// setupUi connects slots by name over the dialog; since the dialog is a
// child of the main window, the window's own by-name connection reaches
// these widgets too.
#pragma once

class QComboBox;
class QDialog;
class QDialogButtonBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QSlider;
class QVBoxLayout;

namespace tulk {
class range_widget;
}

namespace tulk::proofread {

class Ui_DisplayDialog {
 public:
  QVBoxLayout* verticalLayout = nullptr;
  QFrame* frame_closeup = nullptr;
  QVBoxLayout* verticalLayout_3 = nullptr;
  QHBoxLayout* horizontalLayout_5 = nullptr;
  QLabel* label_7 = nullptr;
  QComboBox* select_closeup = nullptr;
  range_widget* xfunc_closeup = nullptr;
  QFrame* frame_quality = nullptr;
  QVBoxLayout* verticalLayout_4 = nullptr;
  QHBoxLayout* horizontalLayout_6 = nullptr;
  QLabel* label = nullptr;
  QComboBox* select_scale = nullptr;
  QLabel* label_3 = nullptr;
  QSlider* total_slices = nullptr;
  QLabel* label_2 = nullptr;
  QSlider* shown_slices = nullptr;
  QDialogButtonBox* button_box = nullptr;

  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

}  // namespace tulk::proofread
