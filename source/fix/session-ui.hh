// SessionImpl: construction, the stage, and the messages handed to the
// window on the GUI thread (included by session-impl.hh).
#pragma once

#include <cstdlib>
#include <regex>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/snapshot-cache.hh"

namespace tulk::fix {

// Sets up the session's state tables and window, and carries messages from other threads to the
// GUI thread. The constructor only creates the primary states; constructed() must follow with the
// window, since it registers the codes and runs the first apply. Later changes store a member,
// mark its state and apply, which set_prelock does in one call while change_stage leaves the apply
// to its caller. The post_ functions move their strings into a handler on ui_executor() that also
// holds the session, so both outlive the calling thread's work.
template <class Adapter, class GL>
template <class... A>
SessionImpl<Adapter, GL>::SessionImpl(A&&... adapter_args) : Adapter(std::forward<A>(adapter_args)...) {
  for (auto* p : {&_st_closeup_cube, &_st_closeup_info, &_st_closeup_xfunc, &_st_closeup_zoom, &_st_global_cube,
                  &_st_global_info, &_st_global_xfunc, &_st_global_zoom, &_st_cur_pos, &_st_tgt_pos, &_st_data_only,
                  &_st_directions, &_st_view_mode, &_st_slice_mode, &_st_slice_delta, &_st_slice_pars, &_st_scale,
                  &_st_highlight, &_st_list_sel, &_st_cube_loading, &_st_model_lock, &_st_path_lock, &_st_model,
                  &_st_path, &_st_sel_nodes, &_st_sel_rect, &_st_stage})
    *p = _state_man.add_primary();
  // The GL table is separate, so its states are marked and applied independently of the window's.
  // Handles from one table must not be passed to the other.
  for (auto* p : {&_gl_st_closeup_cube, &_gl_st_closeup_info, &_gl_st_global_cube, &_gl_st_path,
                  &_gl_st_scale_factor, &_gl_st_scale})
    *p = _gl_state_man.add_primary();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::constructed(window_type* window) {
  // The window comes first, because the title and the codes run by initialize_states() address it.
  this->set_window(window);
  // The frame rate is shown for the word fps in TULK_DEBUG, read once.
  if (const char* dbg = std::getenv("TULK_DEBUG")) _show_fps = std::regex_search(dbg, std::regex("\\bfps\\b"));
  if (_args) this->window_title(str_glue(target_name(), "/", _args->repo, "[*]").str());
  initialize_states();
}

template <class Adapter, class GL>
std::string SessionImpl<Adapter, GL>::target_name() const {
  // Needs _args, which is dereferenced unchecked; constructed() tests it before calling. User ann
  // on host srv with port 80 gives "ann@srv:80".
  return str_glue(_args->user, "@", _args->host, ":", _args->port).str();
}

template <class Adapter, class GL>
std::filesystem::path SessionImpl<Adapter, GL>::get_state_cachepath() const {
  // Needs _args as well. The user is not part of the key, so users of the same host, port and
  // repository get the same path.
  return snapshot_cache_path(_args->host, _args->port, _args->repo);
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::change_stage(SessionStage s) {
  // Only marks the stage. The file_open action follows at the caller's next apply_changes.
  _stage = s;
  _state_man.change({_st_stage});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::set_prelock(std::int32_t v) {
  // Overwrites the whole count, unlike a search, which adds and subtracts one. Taking -1 is
  // therefore right only when no reader is counted. The apply at once lets actions and cursor
  // follow before the submission starts.
  _prelock_model.store(v);
  _state_man.change({_st_model_lock});
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::set_autosel_len(double len) {
  // No state is marked: the length is read at the next automatic selection, and the present one
  // stays.
  _autosel_len = len;
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::post_message(std::string&& m) {
  // For other threads only; GUI code calls ui_message directly.
  TULK_INVARIANT(!this->on_ui_thread());
  boost::asio::post(this->ui_executor(), [s = self(), m = std::move(m)] { s->ui_message(m); });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::post_critical_error(std::string&& text, std::string&& info, std::string&& details) {
  TULK_INVARIANT(!this->on_ui_thread());
  boost::asio::post(this->ui_executor(), [s = self(), t = std::move(text), i = std::move(info),
                                          d = std::move(details)] { s->ui_critical_error(t, i, d); });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::post_ask_password(std::string&& who, std::string&& err) {
  // Returns at once without waiting for an answer. Unlike the two functions above, it may be
  // called from any thread.
  boost::asio::post(this->ui_executor(),
                    [s = self(), w = std::move(who), e = std::move(err)] { s->ui_ask_password(w, e); });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::post_ask_retry(std::string&& text, std::string&& info, std::string&& details) {
  boost::asio::post(this->ui_executor(), [s = self(), t = std::move(text), i = std::move(info),
                                          d = std::move(details)] { s->ui_ask_retry(t, i, d); });
}

}  // namespace tulk::fix
