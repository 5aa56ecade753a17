// SessionImpl: bringing the model up to the repository (included by
// session-impl.hh). The fibers run on the io thread, the staging on the
// pool (model-sync.hh), the applications on the GUI thread.
#pragma once

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/model-sync.hh"
#include "fix/timer.hh"

namespace tulk::fix {

template <class Adapter, class GL>
future<bool> SessionImpl<Adapter, GL>::load_latest_commits() {
  if (_prelock_model.load() != 0) return {};
  set_prelock(-1);
  return spawn(io_ex(), [s = self()](fiber_ctx& ctx) { return s->do_load_latest(ctx); });
}

template <class Adapter, class GL>
bool SessionImpl<Adapter, GL>::do_load_latest(fiber_ctx& ctx) {
  _applied.mark(_hist);
  if (_latest >= 101 && _hist.body_count() == 0 && _hist.tail_tip() == 0 && !load_model_state(ctx, _conn))
    return false;
  return load_commits(ctx, _conn, _latest);
}

template <class Adapter, class GL>
bool SessionImpl<Adapter, GL>::load_model_state(fiber_ctx& ctx, client_end conn) {
  TULK_INVARIANT(_prelock_model.load() == -1);
  timer<3> t;
  t.end(0);
  const snapshot_outcome o = load_snapshot(ctx, io_ex(), this->thread_pool().get_executor(), _model, _api,
                                           std::move(conn), get_state_cachepath(), _latest, &t);
  if (o.refused) return false;
  if (o.commits != 0) {
    _hist.body_count(o.commits);
    print("load model_state timming: ", t);
  }
  return true;
}

template <class Adapter, class GL>
bool SessionImpl<Adapter, GL>::load_commits(fiber_ctx& ctx, client_end conn, std::uint64_t upto) {
  TULK_INVARIANT(_prelock_model.load() == -1);
  if (_hist.body_count() >= upto) return true;
  timer<4> t;
  const bool ok = tulk::load_commits(ctx, io_ex(), this->thread_pool().get_executor(), _model, _hist, _api,
                                     std::move(conn), upto, [this, &ctx] { return progress_step(ctx); }, &t);
  if (ok) print("load commits timming: ", t);
  return ok;
}

// One step-wise application on the GUI thread while the fiber waits.
template <class Adapter, class GL>
bool SessionImpl<Adapter, GL>::progress_step(fiber_ctx& ctx) {
  promise<bool> p;
  future<bool> f = p.get_future();
  boost::asio::post(this->ui_executor(), [s = self(), p = std::move(p)]() mutable {
    try {
      std::move(p).set(s->model_apply(false));
    } catch (...) {
      std::move(p).set_error(std::current_exception());
    }
  });
  const bool applied = fiber(io_ex(), std::move(f)).async_wait(yield(ctx));
  if (applied) _applied.mark(_hist);
  return applied;
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::latest_commits_loaded(likely<bool>&& outcome) {
  const char* err = !outcome.has_value() ? "load commit error" : !outcome.value() ? "load commit error2" : nullptr;
  if (err) {
    if (!outcome.has_value()) print("load commits: ", failure_of(outcome).text);
    // A failed staging is never applied: the model keeps what its steps
    // applied, and the history goes back to name just that, so that a
    // refresh asks again for the rest.
    _applied.drop_staging(_model, _hist);
    this->critical_error("Error", err, "");
    set_prelock(0);
    return;
  }
  if (!model_apply(true)) {
    _load_failed = true;
    this->critical_error("Error", "model apply error", "");
    return;
  }
  set_prelock(0);
}

}  // namespace tulk::fix
