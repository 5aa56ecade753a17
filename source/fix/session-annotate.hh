// SessionImpl: the error annotations (included by session-impl.hh).
// Report error puts "error" (or "error=" and a state) on the target node,
// or on a new node at the target point when the target is off the graph;
// Resolve error changes the state of the annotation the target node has.
// An annotation already there (Report), none there or the same state
// (Resolve) commit nothing.
//
// Threads: GUI thread; the fibers own copies of the state text, so the
// window's dialog may go before they run.
// Errors: as every commit (finish_submission); nothing to do is no error.
#pragma once

#include "fix/annotation-deltas.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::report_error(std::string_view state) {
  if (!_state_man.get(_can_report_error)) return;
  future<submit_pair> f = start_report_error(state);
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_report_error(std::move(r)); });
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_report_error(std::string_view state) -> future<submit_pair> {
  if (!_state_man.get(_can_report_error)) return {};
  node_id n = 0;
  {
    auto r = _model.lock_read();
    n = node_at(_tgt_pos, r);
    if (r._props.contains(prop_id{n, "error"})) return {};
  }
  set_prelock(-1);
  return spawn_submission(
      [d = target_prop_delta(n, _tgt_pos, keyed_text("error", state))](SessionImpl& s, fiber_ctx& ctx) mutable {
        return s.submit_commit(ctx, std::move(d));
      });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_report_error(likely<submit_pair>&& outcome) {
  finish_submission(std::move(outcome), false, [](const submit_pair&) {});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::resolve_error(std::string_view state) {
  if (!_state_man.get(_can_resolve_error)) return;
  future<submit_pair> f = start_resolve_error(state);
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_resolve_error(std::move(r)); });
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_resolve_error(std::string_view state) -> future<submit_pair> {
  if (!_state_man.get(_can_resolve_error)) return {};
  node_id n = 0;
  {
    auto r = _model.lock_read();
    n = node_at(_tgt_pos, r);
    if (n == 0) return {};
    const auto it = r._props.find(prop_id{n, "error"});
    if (it == r._props.end() || it->second == state) return {};
  }
  set_prelock(-1);
  return spawn_submission(
      [d = delta<chg_prop_>{n, keyed_text("error", state)}](SessionImpl& s, fiber_ctx& ctx) mutable {
        return s.submit_commit(ctx, std::move(d));
      });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_resolve_error(likely<submit_pair>&& outcome) {
  finish_submission(std::move(outcome), false, [](const submit_pair&) {});
}

}  // namespace tulk::fix
