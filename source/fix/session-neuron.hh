// SessionImpl: the neuron commands (included by session-impl.hh). Raise
// node puts "raise" on the target node; Create neuron "root" (or "root="
// and the name) on it, or on a new node at the target point off the graph;
// Rename neuron changes the "root" of the neuron chosen in the list, and
// Remove neuron takes that "root" away, leaving the neuron's nodes. The
// neuron list follows through model_apply.
//
// Threads: GUI thread; the fibers own the node id, the point and the name.
// Errors: as every commit (finish_submission). A second "root" on a node,
// or a stale list choice, is the server's to refuse.
#pragma once

#include "fix/annotation-deltas.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::raise_node() {
  if (!_state_man.get(_can_raise_node)) return;
  future<submit_pair> f = start_raise_node();
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_raise_node(std::move(r)); });
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_raise_node() -> future<submit_pair> {
  if (!_state_man.get(_can_raise_node)) return {};
  node_id n = 0;
  {
    auto r = _model.lock_read();
    n = node_at(_tgt_pos, r);
    if (r._props.contains(prop_id{n, "raise"})) return {};
  }
  set_prelock(-1);
  return spawn_submission([d = target_prop_delta(n, _tgt_pos, "raise")](SessionImpl& s, fiber_ctx& ctx) mutable {
    return s.submit_commit(ctx, std::move(d));
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_raise_node(likely<submit_pair>&& outcome) {
  finish_submission(std::move(outcome), false, [](const submit_pair&) {});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::create_neuron(std::string&& name) {
  if (!_state_man.get(_can_create_neuron)) return;
  future<submit_pair> f = start_neuron_create(std::move(name));
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_neuron_create(std::move(r)); });
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_neuron_create(std::string&& name) -> future<submit_pair> {
  if (!_state_man.get(_can_create_neuron)) return {};
  set_prelock(-1);
  delta<add_prop_> d;
  {
    auto r = _model.lock_read();
    d = target_prop_delta(node_at(_tgt_pos, r), _tgt_pos, keyed_text("root", name));
  }
  return spawn_submission([d = std::move(d)](SessionImpl& s, fiber_ctx& ctx) mutable {
    return s.submit_commit(ctx, std::move(d));
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_neuron_create(likely<submit_pair>&& outcome) {
  finish_submission(std::move(outcome), false, [](const submit_pair&) {});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::rename_neuron(std::string&& name) {
  if (!_state_man.get(_can_rename_neuron)) return;
  future<submit_pair> f = start_neuron_rename(std::move(name));
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_neuron_rename(std::move(r)); });
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_neuron_rename(std::string&& name) -> future<submit_pair> {
  if (!_state_man.get(_can_rename_neuron)) return {};
  set_prelock(-1);
  return spawn_submission(
      [d = delta<chg_prop_>{_list_sel, keyed_text("root", name)}](SessionImpl& s, fiber_ctx& ctx) mutable {
        return s.submit_commit(ctx, std::move(d));
      });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_neuron_rename(likely<submit_pair>&& outcome) {
  finish_submission(std::move(outcome), false, [](const submit_pair&) {});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::remove_neuron() {
  if (!_state_man.get(_can_remove_neuron)) return;
  set_prelock(-1);
  delta<del_patch_> d;
  d.props.emplace_back(_list_sel, "root");
  future<submit_pair> f = spawn_submission([d = std::move(d)](SessionImpl& s, fiber_ctx& ctx) mutable {
    return s.submit_commit(ctx, std::move(d));
  });
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_neuron_remove(std::move(r)); });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_neuron_remove(likely<submit_pair>&& outcome) {
  finish_submission(std::move(outcome), false, [](const submit_pair&) {});
}

}  // namespace tulk::fix
