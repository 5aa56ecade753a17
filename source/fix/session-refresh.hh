// SessionImpl: Refresh and the detailed statistics (included by
// session-impl.hh). Refresh asks for the repository's commit count and
// loads what the session lacks, so others' commits show without an own
// commit; it holds the model (-1) from start to finish and commits
// nothing. The detailed statistics run on the pool as one reader of the
// model until their text is shown.
//
// Threads: the starts and completions on the GUI thread, the refresh
// fiber on the io thread, the report on the pool under the read lock.
// Errors: a failed request shows "load commit error", a load that stops
// short "load commit error2", as the first load does (the critical box
// ends the window; what a failed load staged is never applied, and the
// history returns to what the model holds).
#pragma once

#include <boost/asio/post.hpp>

#include <exception>
#include <optional>
#include <string>

#include "corelib/print.hh"
#include "fix/fiber-steps.hh"
#include "fix/graph/graph-search.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::view_refresh() {
  startDownloadCube();
  future<bool> f = start_refresh();
  print("start_refresh");
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(), [s = self()](likely<bool>&& r) {
    print("finish_refresh");
    s->finish_refresh(std::move(r));
  });
}

template <class Adapter, class GL>
future<bool> SessionImpl<Adapter, GL>::start_refresh() {
  if (!_state_man.get(_can_refresh)) return {};
  set_prelock(-1);
  return spawn(io_ex(), [s = self()](fiber_ctx& ctx) { return s->do_refresh(ctx); });
}

template <class Adapter, class GL>
bool SessionImpl<Adapter, GL>::do_refresh(fiber_ctx& ctx) {
  _applied.mark(_hist);
  client_end conn = _conn;
  // Only the count matters: tier, stage and secret stand from the login.
  const std::uint64_t count = await(ctx, io_ex(), _api.select(conn, _args->repo)).commit_count;
  return load_commits(ctx, std::move(conn), count);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_refresh(likely<bool>&& outcome) {
  latest_commits_loaded(std::move(outcome));
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::update_details() {
  if (_prelock_model.load() == -1) return;
  _prelock_model.fetch_add(1);
  _state_man.change({_st_model_lock});
  boost::asio::post(this->thread_pool(), [s = self()] {
    auto r = s->_model.lock_read();
    std::optional<std::string> text;
    try {
      text = get_graph_details(r);
    } catch (const std::exception& e) {
      print("details: ", e.what());
    }
    // Queued while the lock is held: no writer comes between.
    boost::asio::post(s->ui_executor(), [s, text = std::move(text)] { s->details_done(text); });
  });
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::details_done(const std::optional<std::string>& text) {
  _prelock_model.fetch_sub(1);
  _state_man.change({_st_model_lock});
  if (text) this->ui_set_detailed_statistics(*text);
  _state_man.apply_changes();
}

}  // namespace tulk::fix
