// Delete and Examined: the stretch of one edge between the current and
// the target position removed, or its unexamined nodes (or the selected
// ones) marked examined, each in one commit.
#include "corelib/print.hh"
#include "fix/annotation-deltas.hh"
#include "fix/delete-list.hh"
#include "fix/sub-edge.hh"
#include "proofread/canvas.hh"
#include "proofread/priv-submit.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

// Both commands run in three steps: a start function on the GUI thread picks the nodes under the
// model's read lock and sets _prelock_model to -1, a fiber submits them as one delta, and a finish
// function runs back on the GUI executor. An invalid future from a start function means nothing
// was submitted, so no finish step follows. Examine also records where the two positions go once
// its commit is applied.
void Window::on_tracing_delete_triggered() { _priv->on_tracing_delete(); }
void Window::on_tracing_examine_triggered() { _priv->on_tracing_examine(); }

void Window::PRIV::on_tracing_delete() {
  future<submit_pair> f = start_delete();
  if (!f.valid()) return;
  std::move(f).async_wait(Application::instance()->get_executor(),
                          [s = shared_from_this()](likely<submit_pair>&& r) { s->finish_delete(std::move(r)); });
}

void Window::PRIV::on_tracing_examine() {
  future<submit_pair> f = start_examine();
  if (!f.valid()) return;
  std::move(f).async_wait(Application::instance()->get_executor(),
                          [s = shared_from_this()](likely<submit_pair>&& r) { s->finish_examine(std::move(r)); });
}

future<Window::PRIV::submit_pair> Window::PRIV::start_delete() {
  if (_prelock_model.load() != 0) return {};
  fix::delete_list l;
  std::vector<std::pair<node_id, std::string>> props;
  {
    auto r = _model.lock_read();
    const fix::sub_edge se = fix::get_sub_edge(_cur_pos, _tgt_pos, r);
    // Equal indexes leave no stretch: with cur_index 7 and tgt_index 7 nothing is submitted.
    if (se.edge == 0 || se.cur_index == se.tgt_index) return {};
    if (!check_edge_raised(r, _tier2, se.edge)) return {};
    print("del edge: ", se.edge, ':', se.cur_index, '.', se.tgt_index);
    l = fix::delete_list_of_stretch(r, se, _cur_pos, _tgt_pos);
    if (l.nodes.empty()) return {};
    // Read while the lock is still held; the fiber later works on these copies, not on the model.
    props = fix::delete_props(r, l.removed);
  }
  // Taken after the last early return, because only finish_commit frees it: a return below this
  // line without a spawned commit would leave later commands turned away.
  _prelock_model.store(-1);
  return spawn_commit(
      [nodes = std::move(l.nodes), props = std::move(props)](PRIV& s, fiber_ctx& ctx) mutable {
        for (const auto& [n, key] : props) print("del prop: ", std::uint32_t{n}, ':', key);
        for (const node_id n : nodes) print("del node: ", std::uint32_t{n});
        return s.submit_commit(ctx, delta<del_patch_>{std::move(props), std::move(nodes)});
      });
}

void Window::PRIV::finish_delete(likely<submit_pair>&& r) {
  finish_commit(std::move(r), [](const submit_pair&) {});
}

future<Window::PRIV::submit_pair> Window::PRIV::start_examine() {
  if (_prelock_model.load() != 0 || !_window) return {};
  const Canvas::selection& sel = _ui.canvas->selected_nodes();
  fix::examine_list l;
  {
    auto r = _model.lock_read();
    const fix::sub_edge se = fix::get_sub_edge(_cur_pos, _tgt_pos, r);
    if (se.edge == 0 && sel.empty()) return {};
    if (!sel.empty()) {
      // A selection takes precedence over the stretch, even when both positions lie on one edge.
      l = fix::examine_selection(r, sel);
      // Every selected node answers to the raised rule on its own.
      std::erase_if(l.nodes, [&](node_id n) { return !check_node_raised(r, _tier2, n); });
      if (l.nodes.empty()) {
        canvas_apply_changes();
        return {};
      }
      // Kind 0 lets model_apply re-place the current position by its anchor instead of sending it
      // to a chosen node.
      _cur_fix = fix::FixPos{};
    } else {
      l = fix::examine_stretch(r, se);
      if (!check_edge_raised(r, _tier2, se.edge)) l.nodes.clear();
      if (l.nodes.empty()) {
        // Nothing left to mark here: on to the target.
        jumpToPosition(fix::Position(_tgt_pos), r);
        target_changed(fix::Position{}, r);
        canvas_apply_changes();
        return {};
      }
      // model_apply uses this target only when the updater reports an own commit.
      _cur_fix = fix::FixPos{fix::FixPos::fix_node, l.target};
    }
  }
  _tgt_fix = fix::FixPos{fix::FixPos::fix_clear, 0};
  _prelock_model.store(-1);
  return spawn_commit([nodes = std::move(l.nodes)](PRIV& s, fiber_ctx& ctx) mutable {
    return s.submit_commit(ctx, delta<proofread_>{std::move(nodes)});
  });
}

void Window::PRIV::finish_examine(likely<submit_pair>&& r) {
  // Re-placing the positions in model_apply drops the path; after RETRY
  // it is kept for another try.
  delta<add_edge_> kept = _path;
  // Called within finish_commit after final_apply, so the reference to kept is still valid; a
  // fiber that threw never gets here. Error drops the path but leaves the selection, Accepted
  // drops both.
  finish_commit(std::move(r), [this, &kept](const submit_pair& res) {
    if (res.first == SubmitRes::Retry) {
      _path = std::move(kept);
      canvas_clear_path();
      return;
    }
    if (res.first == SubmitRes::Error) {
      _path.nodes.clear();
      canvas_clear_path();
    } else if (res.first == SubmitRes::Accepted) {
      _path.nodes.clear();
      canvas_clear_path();
      canvas_clear_selection();
    }
  });
}

}  // namespace tulk::proofread
