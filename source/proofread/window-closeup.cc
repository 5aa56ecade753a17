// The Display dialog's close-up channel and its contrast. Each channel
// keeps its own contrast state: chosen bounds as fractions of its value
// range, then the widget's visible span.
#include <QComboBox>

#include "guilib/range-widget.hh"
#include "proofread/canvas.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

namespace {

std::array<double, 2> scaled(const cube_info& info, double low, double up) {
  const double lo = info.range[0], span = info.range[1] - info.range[0];
  return {lo + low * span, lo + up * span};
}

}  // namespace

void Window::on_xfunc_closeup_changed(double low, double up) { _priv->closeup_xfunc_changed(low, up); }

void Window::on_select_closeup_currentIndexChanged(int index) { _priv->select_closeup_changed(index); }

void Window::PRIV::closeup_xfunc_changed(double low, double up) {
  Canvas& canvas = *_ui.canvas;
  if (const std::size_t ch = _closeup_ch; ch != 0 && ch <= _xfunc_states.size()) {
    std::array<double, 4>& state = _xfunc_states[ch - 1];
    state[0] = low;
    state[1] = up;
    canvas.set_closeup_xfunc(scaled(_cube_infos[ch - 1], low, up));
  }
  canvas.apply_changes_stage1();
}

void Window::PRIV::select_closeup_changed(int index) {
  bool ok = false;
  std::uint64_t n = _ui_display.select_closeup->itemData(index).toULongLong(&ok);
  // A channel the catalog does not hold counts as none.
  if (!ok || n > _cube_infos.size() || n > _xfunc_states.size()) n = 0;
  if (n == _closeup_ch) return;
  range_widget& xfunc = *_ui_display.xfunc_closeup;
  if (_closeup_ch != 0) {
    std::array<double, 4>& old = _xfunc_states[_closeup_ch - 1];
    old[2] = xfunc.min();
    old[3] = xfunc.max();
  }
  _closeup_ch = static_cast<std::size_t>(n);
  if (n == 0) {
    xfunc.setEnabled(false);
    return;
  }
  const std::array<double, 4>& state = _xfunc_states[_closeup_ch - 1];
  const cube_info& info = _cube_infos[_closeup_ch - 1];
  xfunc.set_state(state);
  xfunc.setEnabled(true);
  Canvas& canvas = *_ui.canvas;
  canvas.set_closeup_info(info);
  canvas.set_closeup_xfunc(scaled(info, state[0], state[1]));
  canvas.apply_changes_stage1();
  startDownloadCube();
}

}  // namespace tulk::proofread
