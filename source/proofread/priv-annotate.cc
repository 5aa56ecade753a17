// The annotations at the target: Create neuron ("root"), Report error
// ("error", deferred below tier 3), Reopen and Resolve error (the state of
// the node's "error"). A target off the graph gets a new node, unless the
// raised rule holds.
#include "fix/annotation-deltas.hh"
#include "fix/error-state-dialog.hh"
#include "proofread/priv-submit.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {
namespace {

// The unsigned cast puts a negative tier with 3 and above, which get an empty state. Reopen uses
// the same text as Report error.
std::string error_state_for(int tier) { return static_cast<unsigned>(tier) < 3 ? "deferred" : ""; }

// start runs at once on the calling thread. An invalid future means it refused the command, and
// nothing is awaited; otherwise the handler holds the session by shared pointer, so it is still
// there when the commit ends.
template <class Start>
void run_annotation(Window::PRIV& s, Start&& start) {
  future<Window::PRIV::submit_pair> f = start();
  if (!f.valid()) return;
  std::move(f).async_wait(Application::instance()->get_executor(),
                          [p = s.shared_from_this()](likely<Window::PRIV::submit_pair>&& r) {
                            p->finish_annotation(std::move(r));
                          });
}

}  // namespace

void Window::on_neuron_create_triggered() { _priv->on_neuron_create(); }
void Window::on_report_error_triggered() { _priv->on_report_error(); }
void Window::on_reopen_error_triggered() { _priv->on_reopen_error(); }

void Window::on_resolve_error_triggered() {
  PRIV& p = *_priv;
  delete p._dlg_error_state.data();
  auto* d = new ErrorStateDialog(this);
  d->setWindowModality(Qt::WindowModal);
  d->disable_rows({3});
  connect(d, &QDialog::finished, this, &Window::error_state_dialog_finished);
  d->show();
  p._dlg_error_state = d;
}

void Window::error_state_dialog_finished(int result) {
  PRIV& p = *_priv;
  auto* d = qobject_cast<ErrorStateDialog*>(p._dlg_error_state.data());
  // Cleared before the checks, so a further call finds null and returns early.
  p._dlg_error_state = nullptr;
  if (!d) return;
  // This slot is reached from the dialog's own signal and d is read below, so deletion waits for
  // the event loop.
  d->deleteLater();
  if (result != QDialog::Accepted) return;
  // Accepted with no row current: no state was chosen.
  if (const std::optional<std::string> st = d->state()) p.on_resolve_error_state(*st);
}

void Window::PRIV::on_neuron_create() {
  run_annotation(*this, [this] { return start_neuron_create({}); });
}

void Window::PRIV::on_report_error() {
  run_annotation(*this, [this] { return start_report_error(error_state_for(_tier2)); });
}

void Window::PRIV::on_reopen_error() {
  const std::string st = error_state_for(_tier2);
  run_annotation(*this, [this, &st] { return start_resolve_error(st); });
}

void Window::PRIV::on_resolve_error_state(std::string_view state) {
  run_annotation(*this, [this, state] { return start_resolve_error(state); });
}

// Turns the target into one of three answers: nullopt refuses the command, 0 asks for a new node,
// and another value is an existing node's id. When _raised is set and the tier is 2 or above, the
// edge or vertex must itself be raised.
std::optional<node_id> Window::PRIV::annotation_node(const edge_model::view& v) const {
  if (_tgt_pos.flags == 0) return std::nullopt;
  const auto gp = _tgt_pos.graph_pos();
  const bool ruled = v._raised && static_cast<unsigned>(_tier2) >= 2;
  if (gp.edge != 0) {
    const auto e = v._edges.find(gp.edge);
    // An edge gone from the model, or an index past its nodes, refuses the command instead of
    // reading out of range.
    if (e == v._edges.end() || gp.index() >= e->second.nodes.size()) return std::nullopt;
    if (ruled && !e->second.raised) return std::nullopt;
    return e->second.nodes[gp.index()];
  }
  const node_id n = gp.vertex;
  if (n == 0) {
    if (ruled) return std::nullopt;
    return node_id{0};
  }
  const auto vx = v._vertices.find(n);
  if (vx == v._vertices.end()) return std::nullopt;
  if (ruled && !vx->second.raised) return std::nullopt;
  return n;
}

future<Window::PRIV::submit_pair> Window::PRIV::start_neuron_create(std::string&& name) {
  // A nonzero _prelock_model turns the start methods here away with an invalid future. It is set
  // to -1 just before spawning, after the last refusal, so a refused command leaves it at 0.
  if (_prelock_model.load() != 0) return {};
  node_id n = 0;
  {
    auto r = _model.lock_read();
    const std::optional<node_id> at = annotation_node(r);
    // Id 0 has no properties to look up yet; an existing node that has a root is turned down.
    if (!at || (*at != 0 && r._props.contains(prop_id{*at, "root"}))) return {};
    n = *at;
  }
  _prelock_model.store(-1);
  // The delta is made as the lambda is created, so the commit body does not read _tgt_pos, which
  // may change meanwhile.
  return spawn_commit([d = fix::target_prop_delta(n, _tgt_pos, fix::keyed_text("root", name))](
                          PRIV& s, fiber_ctx& ctx) mutable { return s.submit_commit(ctx, std::move(d)); });
}

future<Window::PRIV::submit_pair> Window::PRIV::start_report_error(std::string&& state) {
  if (_prelock_model.load() != 0) return {};
  node_id n = 0;
  {
    auto r = _model.lock_read();
    const std::optional<node_id> at = annotation_node(r);
    if (!at || (*at != 0 && r._props.contains(prop_id{*at, "error"}))) return {};
    n = *at;
  }
  _prelock_model.store(-1);
  return spawn_commit([d = fix::target_prop_delta(n, _tgt_pos, fix::keyed_text("error", state))](
                          PRIV& s, fiber_ctx& ctx) mutable { return s.submit_commit(ctx, std::move(d)); });
}

future<Window::PRIV::submit_pair> Window::PRIV::start_resolve_error(std::string_view state) {
  if (_prelock_model.load() != 0) return {};
  node_id n = 0;
  {
    auto r = _model.lock_read();
    const std::optional<node_id> at = annotation_node(r);
    if (!at || *at == 0) return {};
    const auto it = r._props.find(prop_id{*at, "error"});
    // A node without an error, or with one already in this state, sends nothing: Reopen at tier 1
    // on a deferred error ends here.
    if (it == r._props.end() || it->second == state) return {};
    n = *at;
  }
  _prelock_model.store(-1);
  return spawn_commit([d = delta<chg_prop_>{n, fix::keyed_text("error", state)}](PRIV& s, fiber_ctx& ctx) mutable {
    return s.submit_commit(ctx, std::move(d));
  });
}

void Window::PRIV::finish_annotation(likely<submit_pair>&& r) {
  finish_commit(std::move(r), [](const submit_pair&) {});
}

}  // namespace tulk::proofread
