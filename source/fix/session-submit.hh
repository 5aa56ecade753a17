// SessionImpl: the commit round trip that every editing command shares
// (included by session-impl.hh).
//
// A command has three steps:
//   start (GUI thread): check its enabling state, read what it needs under
//     the model's read lock, take _prelock_model (-1; the path commands
//     _prelock_path too), set _cur_fix / _tgt_fix, spawn the submission:
//       auto f = spawn_submission([n](SessionImpl& s, fiber_ctx& ctx) {
//         delta<del_patch_> d;  ...
//         return s.submit_commit(ctx, std::move(d));
//       });
//   submission (fiber on the io thread): submit_commit<T>, the shared
//     submit_delta (commit-submit.hh) with this session's model, history,
//     connection, catch-up (load_commits) and model_prepare<T>;
//   finish (GUI thread, a continuation on ui_executor()):
//       finish_submission(std::move(outcome), path, [&](const submit_pair& r) { ...own work... });
//     which shows "Error" / "load commit error" for a failed submission,
//     applies what is staged (model_apply(true), "model apply error"),
//     runs the command's own work on a result (not after "err load"), and
//     releases the pre-locks.
// A failed catch-up ("err load") or own staging ("err load2") applies
// nothing more: the staging is dropped with the own-commit id and the
// fixes, and the box is shown. After "err load" the history may name
// commits the model lacks, so the session then applies and commits nothing
// more; after "err load2" it goes on (the commit comes with a later load).
#pragma once

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/commit-submit.hh"

namespace tulk::fix {

template <class Adapter, class GL>
template <class T>
auto SessionImpl<Adapter, GL>::submit_commit(fiber_ctx& ctx, delta<T>&& d) -> submit_pair {
  TULK_INVARIANT(_prelock_model.load() == -1);
  const submit_links links{io_ex(), this->thread_pool().get_executor(), _model, _hist, _api, _steps};
  return submit_delta<T>(
      ctx, links, _conn, std::move(d),
      [this, &ctx](client_end c, std::uint64_t upto) { return load_commits(ctx, std::move(c), upto); },
      [this](node_id first, delta<T>&& x) { return model_prepare<T>(first, std::move(x)); });
}

template <class Adapter, class GL>
template <class T>
bool SessionImpl<Adapter, GL>::model_prepare(node_id first, delta<T>&& d) {
  // On the pool, or in the submission fiber for a small delta.
  TULK_INVARIANT(this->thread_pool().get_executor().running_in_this_thread() || io_ex().running_in_this_thread());
  return stage_own_commit(_model, first, std::move(d));
}

template <class Adapter, class GL>
template <class Build>
auto SessionImpl<Adapter, GL>::spawn_submission(Build&& build) -> future<submit_pair> {
  mark_step(_steps, commit_steps::started);
  return spawn(io_ex(), [s = self(), build = std::forward<Build>(build)](fiber_ctx& ctx) mutable -> submit_pair {
    return build(*s, ctx);
  });
}

template <class Adapter, class GL>
template <class Own>
void SessionImpl<Adapter, GL>::finish_submission(likely<submit_pair>&& outcome, bool path, Own&& own) {
  TULK_INVARIANT(this->on_ui_thread());
  mark_step(_steps, commit_steps::finishing);
  if (outcome.has_value() && outcome.value().first == SubmitRes::Error && !outcome.value().second.empty()) {
    // The catch-up's batches were applied as they came; what is staged now
    // is a part of a failed batch or of the own change.
    {
      edge_model::updater drop(_model);
    }
    _cur_fix = _tgt_fix = FixPos{};
    // A failed batch may leave the history naming commits the model lacks;
    // a failed own change leaves both as they were.
    const bool consistent = outcome.value().second == "err load2";
    if (!consistent) _load_failed = true;
    this->critical_error("Error", outcome.value().second, "");
    if (!consistent) return;
    own(outcome.value());
    release_prelocks(path);
    return;
  }
  if (!outcome.has_value()) {
    print("commit: ", failure_of(outcome).text);
    this->critical_error("Error", "load commit error", "");
  }
  if (!model_apply(true)) this->critical_error("Error", "model apply error", "");
  mark_step(_steps, commit_steps::applied);
  if (outcome.has_value()) own(outcome.value());
  release_prelocks(path);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::release_prelocks(bool path) {
  _prelock_model.store(0);
  if (path) _prelock_path = 0;
  _state_man.change({_st_model_lock, _st_path_lock});
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::clear_end_state() {
  if (!_state_man.get(_can_clear_state)) return;
  node_id n = 0;
  {
    auto r = _model.lock_read();
    n = node_at(_tgt_pos, r);
    if (n == 0 || !r._props.contains(prop_id{n, "state"})) return;
  }
  set_prelock(-1);
  future<submit_pair> f = spawn_submission([n](SessionImpl& s, fiber_ctx& ctx) {
    delta<del_patch_> d;
    d.props.emplace_back(n, "state");
    return s.submit_commit(ctx, std::move(d));
  });
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_clear_end_state(std::move(r)); });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_clear_end_state(likely<submit_pair>&& outcome) {
  finish_submission(std::move(outcome), false, [](const submit_pair&) {});
}

}  // namespace tulk::fix
