// The window's wiring once the repository's state is known: the cube
// builder's wait, the canvas's model and position, the close-up channel
// and its contrast, and the edit mode.
#include <QComboBox>
#include <QFrame>
#include <QProgressBar>
#include <QSignalBlocker>

#include <algorithm>

#include "guilib/application.hh"
#include "guilib/range-widget.hh"
#include "proofread/canvas.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

void Window::PRIV::postConstruct() {
  // One builder and one wait for the session: cubeFinished re-arms the
  // wait, so a later entry registers none.
  if (!_cube_builder) {
    Application& app = *Application::instance();
    _cube_builder = std::make_shared<cube_builder>(app.get_executor(), app.get_thread_pool());
    wait_cube();
  }

  Canvas& canvas = *_ui.canvas;
  canvas.set_model(&_model);
  canvas.set_current(_cur_pos);
  _cur_anchor = {link_id{1, 0}, 0};
  _tgt_anchor = {link_id{4, 0}, 0};

  fill_closeup_channels();
  range_widget& xfunc = *_ui_display.xfunc_closeup;
  if (_closeup_ch != 0) {
    const cube_info& info = _cube_infos[_closeup_ch - 1];
    const std::array<double, 4>& state = _xfunc_states[_closeup_ch - 1];
    xfunc.set_state(state);
    xfunc.setEnabled(true);
    canvas.set_closeup_info(info);
    const double lo = info.range[0], span = info.range[1] - info.range[0];
    canvas.set_closeup_xfunc({lo + state[0] * span, lo + state[1] * span});
    if (_cur_pos.flags == 0) calc_center(_cur_pos, _closeup_ch);
    double size = 0;
    for (std::size_t i = 0; i < 3; ++i)
      size = std::max(size, 2.0 * info.cube_sizes[i] * info.xform.resolution[i]);
    canvas.set_closeup_zoom(size * 2 / 3);
  } else {
    xfunc.setEnabled(false);
  }
  canvas.apply_changes_stage1();
  _ui.xfunc_slave->set_master(&xfunc);

  apply_edit_mode(_stage, _tier2);
}

// Rebuilt on every entry: a reconnection must not list the channels twice.
// The first tiled channel is the close-up channel.
void Window::PRIV::fill_closeup_channels() {
  QComboBox& select = *_ui_display.select_closeup;
  const QSignalBlocker block(select);
  select.clear();
  std::size_t first = 0;
  for (std::size_t i = 0; i < _cube_infos.size(); ++i) {
    if (!_cube_infos[i].is_pattern) continue;
    const auto ch = static_cast<unsigned>(i + 1);
    select.addItem(QString::fromStdString(_cube_infos[i].name), ch);
    if (first == 0) first = ch;
  }
  // A channel without a contrast state (no catalog load yet) is unusable.
  _closeup_ch = first <= _xfunc_states.size() ? first : 0;
  const int current = select.findData(static_cast<unsigned>(_closeup_ch));
  if (current >= 0) select.setCurrentIndex(current);
  _ui_display.frame_closeup->setEnabled(first != 0);
}

}  // namespace tulk::proofread
