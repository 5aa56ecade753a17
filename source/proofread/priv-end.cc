// End and End as: an open terminal (at most one edge, no "state") gets its
// end state in one commit; on any other node they move on to the next node
// that needs proofreading, End offering the next stretch there.
#include <QDialog>
#include <QListWidgetItem>

#include "corelib/print.hh"
#include "fix/graph/graph-search.hh"
#include "fix/tracing-deltas.hh"
#include "proofread/priv-submit.hh"
#include "proofread/walk.hh"
#include "proofread/window-priv.hh"
#include "ui_node_state_dialog.h"

namespace tulk::proofread {
namespace {

// The node-state form: a state picked from the list lands in the line
// edit, where it may be edited; OK, a double click or Enter accept.
class EndAsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit EndAsDialog(QWidget* parent) : QDialog(parent) { _ui.setupUi(this); }
  std::string text() const { return _ui.state->text().toStdString(); }

 private Q_SLOTS:
  // setupUi connects these slots by their names, object then signal, so renaming one or its widget
  // unhooks it.
  void on_button_box_accepted() { accept(); }
  void on_button_box_rejected() { reject(); }
  void on_listWidget_currentItemChanged(QListWidgetItem* item) {
    // item is null when the list loses its current row; the text in the line edit then stays.
    if (item) _ui.state->setText(item->text());
  }
  void on_listWidget_itemActivated(QListWidgetItem*) { accept(); }

 private:
  Ui_NodeStateDialog _ui;
};

}  // namespace

void Window::on_tracing_end_triggered() { _priv->on_tracing_end(); }

void Window::on_tracing_end_as_triggered() {
  PRIV& p = *_priv;
  // Checked here to keep the form from opening during a commit, and again in start_end_state,
  // since one may begin while the form is open.
  if (p._prelock_model.load() != 0) return;
  delete p._dlg_end_as.data();
  auto* d = new EndAsDialog(this);
  d->setWindowModality(Qt::WindowModal);
  connect(d, &QDialog::finished, this, &Window::on_end_as_dialog_finished);
  d->show();
  p._dlg_end_as = d;
}

void Window::on_end_as_dialog_finished(int result) {
  PRIV& p = *_priv;
  auto* d = qobject_cast<EndAsDialog*>(p._dlg_end_as.data());
  p._dlg_end_as = nullptr;
  if (!d) return;
  d->deleteLater();
  // d is still valid after deleteLater, which acts once control is back in the event loop.
  if (result == QDialog::Accepted) p.on_tracing_end_as(d->text());
}

void Window::PRIV::on_tracing_end() {
  future<submit_pair> f = start_terminal();
  if (!f.valid()) return;
  std::move(f).async_wait(Application::instance()->get_executor(),
                          [s = shared_from_this()](likely<submit_pair>&& r) { s->finish_terminal(std::move(r)); });
}

void Window::PRIV::on_tracing_end_as(std::string&& text) {
  future<submit_pair> f = start_end_as(std::move(text));
  if (!f.valid()) return;
  std::move(f).async_wait(Application::instance()->get_executor(),
                          [s = shared_from_this()](likely<submit_pair>&& r) { s->finish_terminal(std::move(r)); });
}

future<Window::PRIV::submit_pair> Window::PRIV::start_terminal() { return start_end_state("end", true); }

future<Window::PRIV::submit_pair> Window::PRIV::start_end_as(std::string&& text) {
  return start_end_state(std::move(text), false);
}

// Finds the node at the current position, then either commits its end state or moves on. The
// future is invalid both when the command is refused and when it moved on, so callers await a
// commit alone.
future<Window::PRIV::submit_pair> Window::PRIV::start_end_state(std::string&& text, bool with_autosel) {
  if (_prelock_model.load() != 0) return {};
  // Held to the end of the method, since move_on_from reads the same view.
  auto r = _model.lock_read();
  const auto gp = _cur_pos.graph_pos();
  node_id n = 0;
  if (gp.edge != 0) {
    const auto e = r._edges.find(gp.edge);
    if (e == r._edges.end() || gp.index() >= e->second.nodes.size()) return {};
    n = e->second.nodes[gp.index()];
  } else {
    n = gp.vertex;
    // Id 0, a position on no node, is let through and ends up in move_on_from.
    if (n != 0 && !r._vertices.contains(n)) return {};
  }
  // A node addressed through an edge is not treated as an open terminal and goes straight to
  // move_on_from.
  if (gp.edge == 0 && n != 0) {
    const auto& vx = r._vertices.at(n);
    if (vx.edges.size() <= 1 && !r._props.contains(prop_id{n, "state"})) {
      // A terminal that fails the raised check ends the command; it does not move on.
      if (!check_node_raised(r, _tier2, n)) return {};
      _prelock_model.store(-1);
      return spawn_commit([d = fix::end_state_delta(n, _cur_pos, text)](PRIV& s, fiber_ctx& ctx) mutable {
        return s.submit_commit(ctx, std::move(d));
      });
    }
  }
  move_on_from(n, r, with_autosel);
  return {};
}

void Window::PRIV::move_on_from(node_id n, const edge_model::view& v, bool with_autosel) {
  const node_attr here({_cur_pos.x, _cur_pos.y, _cur_pos.z}, _cur_pos.flags);
  // The flag is true for tiers 0 to 2; a negative tier turns into a large number and gives false.
  const node_id m = find_next_node(v, n, here, static_cast<unsigned>(_tier2) < 3, _skipped, _walk_bbox);
  // 0 means the search found no node, so the command goes on to the next cube.
  if (m == 0) {
    on_goto_next_cube();
    return;
  }
  if (with_autosel) print(1, "nid_next: ", std::uint32_t{m});
  jumpToPosition(node_position(m, v), v);
  // The old target is cleared before autosel_for_proofread, which may set a new one; the other
  // order would wipe it. canvas_apply_changes comes last so that it picks up the changes of all
  // these steps.
  target_changed(fix::Position{}, v);
  if (with_autosel) autosel_for_proofread(v);
  canvas_apply_changes();
}

void Window::PRIV::finish_terminal(likely<submit_pair>&& r) {
  finish_commit(std::move(r), [](const submit_pair&) {});
}

}  // namespace tulk::proofread

#include "priv-end.moc"
