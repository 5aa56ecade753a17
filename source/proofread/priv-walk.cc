// The current and the target position, picks, and the node walk from the
// seed through the block (Skip current node).
#include <QLabel>

#include "corelib/print.hh"
#include "fix/graph/graph-search.hh"
#include "fix/sub-edge.hh"
#include "proofread/walk.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

// Makes pos current and takes the anchor, label and printout from the same view v, so they agree
// with each other. The stored path and the one on the canvas are dropped together; clearing just
// one would leave the display and _path out of step.
void Window::PRIV::jumpToPosition(const fix::Position& pos, const edge_model::view& v) {
  _cur_pos = pos;
  _path.nodes.clear();
  _cur_anchor = fix::anchor_of(_model, pos, v);
  if (_window) _ui.cur_node->setText(QString::fromStdString(format_link(_cur_anchor.link, v)));
  print("cur_pos: ", std::uint32_t{_cur_anchor.link.node}, ":", std::uint32_t{_cur_anchor.link.node2});
  _cur_fix = fix::FixPos{};
  canvas_set_current(_cur_pos);
  canvas_clear_path();
  canvas_apply_changes();
}

// Comparing position, coordinates and flags lets a repeated target return before the selection is
// cleared or anything is redrawn. The anchor is computed only for a target that differs, from the
// caller's view.
void Window::PRIV::target_changed(const fix::Position& pos, const edge_model::view& v) {
  const fix::Position& t = _tgt_pos;
  if (pos.position == t.position && pos.x == t.x && pos.y == t.y && pos.z == t.z && pos.flags == t.flags) return;
  _tgt_pos = pos;
  // A set target and a node selection exclude each other.
  if (pos.flags) canvas_clear_selection();
  _tgt_anchor = fix::anchor_of(_model, pos, v);
  if (_window) _ui.tgt_node->setText(QString::fromStdString(format_link(_tgt_anchor.link, v)));
  print("tgt_pos: ", std::uint32_t{_tgt_anchor.link.node}, ":", std::uint32_t{_tgt_anchor.link.node2});
  _tgt_fix = fix::FixPos{};
  canvas_set_target(_tgt_pos);
  canvas_apply_changes();
}

// Adds the current node to _skipped, then the nodes between it and the target, before searching,
// so that find_next_node gets the complete set. One read view serves the lookup, the search and
// the jump.
void Window::PRIV::jump_next_node() {
  auto r = _model.lock_read();
  const node_id c = fix::node_at(_cur_pos, r);
  if (c != 0) _skipped.insert(c);
  // The stretch to the target counts as seen.
  if (const fix::sub_edge s = fix::get_sub_edge(_cur_pos, _tgt_pos, r); s.edge != 0) {
    const auto& nodes = r._edges.at(s.edge).nodes;
    // Walks in either direction with both ends included: from index 5 to 2 it visits 5, 4, 3, 2,
    // and equal indexes give one pass.
    const int step = s.tgt_index >= s.cur_index ? 1 : -1;
    for (auto i = static_cast<std::int64_t>(s.cur_index);; i += step) {
      if (static_cast<std::size_t>(i) < nodes.size()) _skipped.insert(nodes[static_cast<std::size_t>(i)]);
      if (i == static_cast<std::int64_t>(s.tgt_index)) break;
    }
  }
  const node_attr at({_cur_pos.x, _cur_pos.y, _cur_pos.z}, _cur_pos.flags);
  const node_id next = find_next_node(r, c, at, static_cast<unsigned>(_tier2) < 3, _skipped, _walk_bbox);
  if (next == 0) {
    // Nothing left in the block: the next cube, unless a job holds the model.
    on_goto_next_cube();
    return;
  }
  // The jump comes first, then an empty position unsets the target, since it belonged to the node
  // just left.
  jumpToPosition(node_position(next, r), r);
  target_changed(fix::Position{}, r);
  canvas_apply_changes();
}

void Window::PRIV::pick_position() {
  const fix::Position picked = canvas_pick();
  auto r = _model.lock_read();
  target_changed(snap_pick(picked, r), r);
}

void Window::PRIV::pick_position(const fix::Position& pos) {
  auto r = _model.lock_read();
  target_changed(snap_pick(pos, r), r);
}

// Channels count from 1, so channel 1 reads _cube_infos[0]; 0 or a number past the end leaves pos
// untouched.
void Window::PRIV::calc_center(fix::Position& pos, std::size_t channel) {
  if (channel == 0 || channel > _cube_infos.size()) return;
  const node_attr c = image_center(_cube_infos[channel - 1]);
  pos.x = c.ipos[0];
  pos.y = c.ipos[1];
  pos.z = c.ipos[2];
  pos.flags = 1;
}

// The inner block ends the read view before startDownloadCube runs.
void Window::PRIV::goto_target() {
  if (!_tgt_pos.flags) return;
  {
    auto r = _model.lock_read();
    jumpToPosition(_tgt_pos, r);
  }
  startDownloadCube();
}

void Window::PRIV::selection_changed() {
  // The canvas stops showing the target; commands still see _tgt_pos.
  canvas_set_target(fix::Position{});
  canvas_apply_changes();
}

void Window::on_goto_next_node_triggered() { _priv->jump_next_node(); }
void Window::on_goto_target_triggered() { _priv->goto_target(); }
void Window::on_canvas_pick_changed() { _priv->pick_position(); }
void Window::on_canvas_selection_changed() { _priv->selection_changed(); }

void Window::on_pick_current_triggered() {
  if (_priv->_cur_pos.flags) _priv->pick_position(_priv->_cur_pos);
}

}  // namespace tulk::proofread
