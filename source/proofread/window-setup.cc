// Building the window's forms, the display settings and the edit mode.
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QStatusBar>

#include "corelib/invariant.hh"
#include "guilib/application.hh"
#include "guilib/range-widget.hh"
#include "proofread/canvas.hh"
#include "proofread/display-settings.hh"
#include "proofread/edit-mode.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

// The application object must exist before a session is built, since later steps fetch it without
// a check.
Window::PRIV::PRIV(Window& window) : _window(&window) { TULK_INVARIANT(Application::_instance != nullptr); }

Window::PRIV::~PRIV() = default;

void Window::PRIV::setupUi() {
  Window& w = *_window;
  // Built before the main form on purpose: that form's setup connects slots by name over the
  // window's descendants, so the display widgets must already be among them for their handlers to
  // be found.
  _dlg_display = new QDialog(&w);  // Qt parent ownership
  _ui_display.setupUi(_dlg_display);
  // No close-up channel until a catalog is loaded.
  _ui_display.frame_closeup->setEnabled(false);
  _ui_display.xfunc_closeup->setEnabled(false);
  _ui.setupUi(&w);

  // The popup shares the main form's action objects, so it can only be filled after that setup,
  // and enabling or disabling an action shows in both places.
  _popup = new QMenu(Window::tr("&Canvas"), &w);
  _popup->addAction(_ui.goto_target);
  _popup->addAction(_ui.pick_current);
  _popup->addSeparator();
  _popup->addAction(_ui.neuron_create);
  _popup->addSeparator();
  _popup->addAction(_ui.report_error);
  _popup->addAction(_ui.reopen_error);
  _popup->addAction(_ui.resolve_error);

  // The empty label has stretch 1 and takes the spare width, leaving the progress bar at its
  // natural size.
  _ui.statusbar->addPermanentWidget(new QLabel(&w), 1);
  _progr = new QProgressBar(&w);
  _progr->setRange(0, 1000);
  _progr->setTextVisible(false);
  _ui.statusbar->addPermanentWidget(_progr, 0);

  QSettings store(&w);
  load_display_settings(store);
}

void Window::PRIV::load_display_settings(QSettings& store) {
  Canvas& canvas = *_ui.canvas;
  // The cast truncates, so a pixel ratio of 1.5 passes 0 and a ratio of 2 passes 1.
  const display_settings s =
      tulk::proofread::load_display_settings(store, static_cast<int>(canvas.devicePixelRatioF()) - 1);
  QComboBox& scale = *_ui_display.select_scale;
  int value = s.scale;
  {
    // Clearing and refilling would otherwise fire the index handler and push passing scales into
    // the canvas.
    const QSignalBlocker block(scale);
    scale.clear();
    for (int v : SCALE_FACTORS)
      scale.addItem(QString::fromLatin1(scale_label_format(v)).arg(scale_label_number(v)), v);
    // The stored scale is replaced by the nearest listed one. With a negative index the box is
    // disabled and the stored value goes to the canvas unchanged.
    const int best = nearest_scale_index(s.scale);
    if (best < 0) {
      scale.setEnabled(false);
    } else {
      scale.setCurrentIndex(best);
      value = SCALE_FACTORS[static_cast<std::size_t>(best)];
    }
  }
  {
    // Both sliders are blocked because each handler adjusts the other; the canvas gets the
    // finished pair once, below.
    const QSignalBlocker block_total(_ui_display.total_slices);
    const QSignalBlocker block_shown(_ui_display.shown_slices);
    _ui_display.total_slices->setRange(0, MAX_SLICES);
    _ui_display.shown_slices->setRange(0, MAX_SLICES);
    _ui_display.total_slices->setValue(s.total);
    _ui_display.shown_slices->setValue(s.shown);
  }
  canvas.set_scale_factor(value);
  canvas.set_slice_pars(static_cast<unsigned>(s.shown), static_cast<unsigned>(s.total));
  canvas.apply_changes_stage1();
}

// The label and both action groups come from one mode value, so they change together.
void Window::PRIV::apply_edit_mode(int stage, int tier) {
  const edit_mode m = mode_for(stage, tier);
  _ui.mode->setText(Window::tr(m.name));
  _ui.set_edit_enabled(m.edit);
  _ui.set_proofread_enabled(m.proofread);
}

void Window::on_select_scale_currentIndexChanged(int index) {
  Canvas& canvas = *_priv->_ui.canvas;
  const int v = _priv->_ui_display.select_scale->itemData(index).toInt();
  if (v != canvas.scale_factor()) canvas.set_scale_factor(v);
  canvas.apply_changes_stage1();
}

// Keeps shown at or below total: with 8 shown, moving total to 5 lowers shown to 5.
void Window::on_total_slices_valueChanged(int value) {
  Canvas& canvas = *_priv->_ui.canvas;
  const auto total = static_cast<unsigned>(value);
  unsigned shown = canvas.slice_shown();
  if (shown > total) {
    // Without the block, the other slider's handler would run in the middle of this update.
    const QSignalBlocker block(_priv->_ui_display.shown_slices);
    _priv->_ui_display.shown_slices->setValue(value);
    shown = total;
  }
  canvas.set_slice_pars(shown, total);
  canvas.apply_changes_stage1();
}

// The mirror case raises total instead: with a total of 6, showing 9 makes both 9.
void Window::on_shown_slices_valueChanged(int value) {
  Canvas& canvas = *_priv->_ui.canvas;
  const auto shown = static_cast<unsigned>(value);
  unsigned total = canvas.slice_total();
  if (total < shown) {
    const QSignalBlocker block(_priv->_ui_display.total_slices);
    _priv->_ui_display.total_slices->setValue(value);
    total = shown;
  }
  canvas.set_slice_pars(shown, total);
  canvas.apply_changes_stage1();
}

}  // namespace tulk::proofread
