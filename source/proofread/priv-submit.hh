// Window::PRIV: the commit round trip every proofreading command shares
// (included by the command files).
//
//   start (GUI thread): check, read under the model's read lock, take the
//     guard, set _cur_fix / _tgt_fix (spawn_commit keeps the GUI loop awake
//     for the finishing step, a few ms at most: gui-keep-awake.hh), then
//       return spawn_commit([n](PRIV& s, fiber_ctx& ctx) {
//         return s.submit_commit(ctx, delta<proofread_>{{n}});
//       });
//   fiber (io thread): submit_commit<T>, the editor's submit_delta with this
//     session's history, connection, catch-up and model_prepare<T>; after
//     OK, NO or RETRY the model is filtered to the block again (on the
//     pool, or in the fiber when only a small own change is staged).
//   finish (GUI thread): finish_commit(std::move(r), [&](const submit_pair&) {...});
//     "Error" / "load commit error" for a failed fiber (a failed catch-up
//     too), the staged changes applied ("model apply error"), the
//     command's own step, the message of a failed commit; the guard is
//     freed on every way out. A failed fiber, "err load" and "err load2"
//     apply nothing more: their staging is dropped and the history goes
//     back to what the model holds.
// Threads: as above. Errors: nothing escapes a finishing step; an
// exception there becomes an "Error" box.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "guilib/application.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

template <class T>
auto Window::PRIV::submit_commit(fiber_ctx& ctx, delta<T>&& d) -> submit_pair {
  TULK_INVARIANT(Application::instance() != nullptr);
  TULK_INVARIANT(_prelock_model.load() == -1);
  Application& app = *Application::instance();
  const submit_links links{app.get_io_context().get_executor(), app.get_thread_pool().get_executor(), _model, _hist,
                           _api, _steps};
  // A small change is staged in the fiber; with no catch-up before it, it
  // is all that is staged, and its filter step takes microseconds too.
  const bool small = stages_inline(d);
  _applied.mark(_hist);
  bool caught_up = false;
  bool catching_up = false;
  submit_pair r;
  try {
    r = submit_delta<T>(
        ctx, links, _conn, std::move(d),
        [this, &ctx, &caught_up, &catching_up](client_end c, std::uint64_t upto) {
          caught_up = _hist.body_count() < upto;
          catching_up = true;
          const bool loaded = load_commits(ctx, std::move(c), upto);
          catching_up = false;
          return loaded;
        },
        [this](node_id first, delta<T>&& x) { return model_prepare<T>(first, std::move(x)); });
  } catch (const std::runtime_error& e) {
    // The reply's own failures are the commit's message; anything else
    // (a failed catch-up, even one refused by the server or cut off, an
    // invalid delta) ends the fiber.
    const std::string_view what = e.what();
    const bool of_reply = dynamic_cast<const std::system_error*>(&e) != nullptr ||
                          what.starts_with("server failure: ") || what.starts_with("invalid reply: ");
    if (catching_up || !of_reply) throw;
    return {SubmitRes::Error, e.what()};
  }
  if (r.first == SubmitRes::Error && (r.second == "err load" || r.second == "err load2")) return r;
  if (r.first != SubmitRes::Accepted)
    warning_msg("Commit failed", "Probably other modifications invalidated this one.\nRetry or proofread at another place.");
  if (small && !caught_up)
    filter_staged();
  else
    model_filter(ctx);
  mark_step(_steps, commit_steps::filtered);
  return r;
}

template <class T>
bool Window::PRIV::model_prepare(node_id first, delta<T>&& d) {
  // On the pool, or in the commit fiber for a small delta.
  TULK_INVARIANT(Application::instance()->get_thread_pool().get_executor().running_in_this_thread() ||
                 Application::instance()->get_io_context().get_executor().running_in_this_thread());
  return stage_own_commit(_model, first, std::move(d));
}

template <class Build>
auto Window::PRIV::spawn_commit(Build&& build) -> future<submit_pair> {
  TULK_INVARIANT(_prelock_model.load() == -1);
  ++_commits_running;
  mark_step(_steps, commit_steps::started);
  future<submit_pair> f =
      spawn(Application::instance()->get_io_context().get_executor(),
            [s = shared_from_this(), build = std::forward<Build>(build)](fiber_ctx& ctx) mutable -> submit_pair {
              return build(*s, ctx);
            });
  // The finishing step comes back within a millisecond or so from a near
  // server; the loop stays awake for it that long at most. Armed while
  // the io thread wakes up for the fiber, not before.
  _gui_awake.emplace(std::chrono::milliseconds(2));
  return f;
}

template <class Own>
void Window::PRIV::finish_commit(likely<submit_pair>&& r, Own&& own) {
  struct release {
    PRIV& s;
    ~release() {
      s._gui_awake.reset();
      s._prelock_model.store(0);
      --s._commits_running;
      s.canvas_apply_changes();
      if (s._quit_when_idle && s._commits_running.load() == 0) QCoreApplication::quit();
    }
  } guard{*this};
  mark_step(_steps, commit_steps::finishing);
  try {
    // A failed catch-up may stop inside a batch or a delta, a failed own
    // change inside its delta: nothing of a failed submission is applied
    // beyond what its catch-up applied in steps, and the history names
    // just what the model holds.
    if (!r.has_value() || (r.value().first == SubmitRes::Error && !r.value().second.empty()))
      _applied.drop_staging(_model, _hist);
    if (!r.has_value()) {
      if (r.has_exception()) try {
          std::rethrow_exception(r.exception());
        } catch (const std::exception& e) {
          print("commit: ", e.what());
        } catch (...) {
        }
      critical_err("Error", "load commit error", {});
    }
    final_apply();
    mark_step(_steps, commit_steps::applied);
    if (!r.has_value()) return;
    own(r.value());
    commit_failed_msg(r.value());
  } catch (const std::exception& e) {
    critical_err("Error", e.what(), {});
  }
}

}  // namespace tulk::proofread
