// The stretch offered after End moves on: a target along the current edge
// or a node selection around a branch point, bounded by the close-up cube
// and 30 world units (the editor's sel_proofread_nodes).
#include "proofread/canvas.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

fix::boundary_checker Window::PRIV::closeup_boundary() const {
  if (_closeup_ch == 0 || _closeup_ch > _cube_infos.size() || !_cube) return {};
  return fix::boundary_checker(_cube_infos[_closeup_ch - 1].xform, _cube_offset, _cube.sizes());
}

void Window::PRIV::autosel_for_proofread(const edge_model::view& v) {
  fix::sel_proofread_nodes(
      v, _cur_pos, [this, &v](const fix::Position& p) { target_changed(p, v); },
      [this](fix::node_selection&& sel) {
        if (_window) _ui.canvas->set_selection(std::move(sel));
      },
      closeup_boundary(), 30.0);
}

}  // namespace tulk::proofread
