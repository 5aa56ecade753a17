// SessionImpl: tracing (included by session-impl.hh). Connect searches the
// loaded cube of the active view for a path from the current to the
// target position and shows it, committing nothing; Extend and Branch
// commit the shown path as an add_edge_, Attach as an add_patch_ whose
// last node is a root recording where it is to join.
//
// Threads: everything here runs on the GUI thread except the search (the
// worker pool) and the submission fibers (the io thread). A running search
// counts as one reader in _prelock_model, which keeps every committing
// command off while it reads the model; a newer Connect cancels the older
// search's job and only the newest result is shown.
// Errors: a failed search writes its text on standard error and leaves
// the shown path; commit failures are reported by finish_submission.
#pragma once

#include "corelib/error-line.hh"
#include "corelib/print.hh"
#include "fix/path-search.hh"

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_connect() {
  if (!_state_man.get(_can_connect)) return;
  const Position cur = _cur_pos, tgt = _tgt_pos;
  const std::size_t view = _view_mode == ViewMode::global ? 0 : 1;
  const std::uint64_t ch = view == 0 ? _global_ch : _closeup_ch;
  if (ch == 0 || ch > _cube_infos.size() || !_cubes[view]) return;
  const cube_info& info = _cube_infos[ch - 1];
  const auto& xf = _xfunc_states[ch - 1];
  const std::array<double, 2> window = connect_window(info.range, xf[0], xf[1]);
  const std::array<std::uint32_t, 3> offset = view == 0 ? std::array<std::uint32_t, 3>{} : _closeup_offset;

  std::shared_ptr<ConnectJob> job = supersede(_connect_job, cur, tgt);

  _prelock_model.fetch_add(1);
  _state_man.change({_st_model_lock, _st_path_lock});
  _state_man.apply_changes();

  future<delta<add_edge_>> f =
      start_path_search(this->thread_pool(), _model, job, {_cubes[view], info.xform, offset, window}, self());
  std::move(f).async_wait(this->ui_executor(), [s = self(), job](likely<delta<add_edge_>>&& r) {
    s->connect_done(*job, std::move(r));
  });
}

// The search's continuation: shows the newest result, always gives the
// reader count back.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::connect_done(const ConnectJob& job, likely<delta<add_edge_>>&& result) {
  if (!job.cancelled.load()) {
    if (result.has_value())
      canvas_set_path_data(std::move(result.value()));
    else
      error_line(path_search_failure(result));
  }
  _prelock_model.fetch_sub(1);
  _state_man.change({_st_model_lock, _st_path_lock});
  _state_man.apply_changes();
}

// A result of fewer than 2 nodes empties the path but keeps its links.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::canvas_set_path_data(delta<add_edge_>&& path) {
  if (path.nodes.size() >= 2) {
    _path = std::move(path);
  } else {
    if (_path.nodes.empty()) return;
    _path.nodes.clear();
  }
  _state_man.change({_st_path});
  _gl_state_man.change({_gl_st_path});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_extend() {
  future<submit_pair> f = start_extend();
  print("start_extend");
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(), [s = self()](likely<submit_pair>&& r) {
    print("finish_extend");
    s->finish_extend(std::move(r));
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_branch() {
  future<submit_pair> f = start_branch();
  print("start_branch");
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(), [s = self()](likely<submit_pair>&& r) {
    print("finish_branch");
    s->finish_extend(std::move(r));
  });
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_extend() -> future<submit_pair> {
  return start_path_commit(_can_extend, extend_fixes(_path));
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_branch() -> future<submit_pair> {
  return start_path_commit(_can_extend, branch_fixes(_path));
}

// Extend and Branch differ only in where the current position goes.
template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_path_commit(state_manager::secondary guard, const path_fixes& fixes)
    -> future<submit_pair> {
  if (!_state_man.get(guard)) return {};
  _prelock_model.store(-1);
  _prelock_path = -1;
  _state_man.change({_st_model_lock, _st_path_lock});
  _state_man.apply_changes();
  _cur_fix = fixes.cur;
  _tgt_fix = fixes.tgt;
  return spawn_submission([d = _path](SessionImpl& s, fiber_ctx& ctx) mutable {
    return s.submit_commit(ctx, std::move(d));
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_extend(likely<submit_pair>&& outcome) {
  // Every result empties the path, a failed catch-up's too; a failure
  // inside the fiber keeps it shown under its box.
  if (outcome.has_value()) canvas_clear_path();
  finish_submission(std::move(outcome), true, [](const submit_pair&) {});
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_attach(std::int32_t type) {
  if (!_state_man.get(_can_attach)) return;
  future<submit_pair> f = start_attach(type);
  if (!f.valid()) return;
  std::move(f).async_wait(this->ui_executor(),
                          [s = self()](likely<submit_pair>&& r) { s->finish_attach(std::move(r)); });
}

template <class Adapter, class GL>
auto SessionImpl<Adapter, GL>::start_attach(std::int32_t type) -> future<submit_pair> {
  if (!_state_man.get(_can_attach) || !path_attachable(_path)) return {};
  _prelock_model.store(-1);
  _prelock_path = -1;
  _state_man.change({_st_model_lock, _st_path_lock});
  _state_man.apply_changes();
  const path_fixes fixes = attach_fixes(_path);
  _cur_fix = fixes.cur;
  _tgt_fix = fixes.tgt;
  return spawn_submission([d = attach_delta(_path, type)](SessionImpl& s, fiber_ctx& ctx) mutable {
    return s.submit_commit(ctx, std::move(d));
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::finish_attach(likely<submit_pair>&& outcome) {
  finish_extend(std::move(outcome));
}

}  // namespace tulk::fix
