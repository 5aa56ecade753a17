// The session's pushes into the canvas. The canvas raises a change bit per
// setter; apply_changes_stage1 turns pending bits into a repaint. Values
// the canvas has no setter for yet (positions, path, selection, the
// close-up block, removed edges) stay with the session, which is where
// the canvas's drawing reads them from.
#include "proofread/canvas.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

void Window::PRIV::canvas_set_current(const fix::Position&) {}

void Window::PRIV::canvas_set_target(const fix::Position&) {}

void Window::PRIV::canvas_clear_path() {}

void Window::PRIV::canvas_clear_selection() {}

void Window::PRIV::canvas_model_changed(const std::vector<std::uint32_t>&) {}

void Window::PRIV::canvas_set_closeup_cube() {}

fix::Position Window::PRIV::canvas_pick() const { return {}; }

void Window::PRIV::canvas_apply_changes() {
  if (!_window) return;
  Canvas& canvas = *_ui.canvas;
  if (canvas.changes() != 0) canvas.apply_changes_stage1();
}

}  // namespace tulk::proofread
