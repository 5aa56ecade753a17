// The session's pushes into the canvas. The canvas raises a change bit per
// setter; apply_changes_stage1 turns pending bits into a repaint. Nothing
// once the window is gone.
#include "proofread/canvas.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

void Window::PRIV::canvas_set_current(const fix::Position& pos) {
  if (_window) _ui.canvas->set_current(pos);
}

void Window::PRIV::canvas_set_target(const fix::Position& pos) {
  if (_window) _ui.canvas->set_target(pos);
}

void Window::PRIV::canvas_set_path(std::vector<node_attr> points) {
  if (_window) _ui.canvas->set_path_data(std::move(points));
}

void Window::PRIV::canvas_clear_path() {
  if (_window) _ui.canvas->set_path_data({});
}

void Window::PRIV::canvas_clear_selection() {
  if (_window) _ui.canvas->set_selection({});
}

// The removed edges' buffers go back to the canvas's pool.
void Window::PRIV::canvas_model_changed(const std::vector<std::uint32_t>& removed) {
  if (!_window) return;
  _ui.canvas->model_changed();
  _ui.canvas->edges_removed(removed);
}

void Window::PRIV::canvas_set_closeup_cube() {
  if (_window) _ui.canvas->set_closeup_cube(_cube, _cube_url, _cube_offset);
}

fix::Position Window::PRIV::canvas_pick() const { return _window ? _ui.canvas->pick_pos() : fix::Position{}; }

void Window::PRIV::canvas_apply_changes() {
  if (!_window) return;
  Canvas& canvas = *_ui.canvas;
  if (canvas.changes() != 0) canvas.apply_changes_stage1();
}

}  // namespace tulk::proofread
