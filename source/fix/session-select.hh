// SessionImpl: selecting the repository, its catalog and state, and
// entering the editing stage (included by session-impl.hh). The requests
// run on the io thread; enter_stage3 and postConstruct on the GUI thread.
#pragma once

#include <cmath>
#include <istream>
#include <stdexcept>

#include "corelib/print.hh"
#include "corelib/streambuf.hh"
#include "fix/catalog-load.hh"

namespace tulk::fix {

namespace session_PRIV {
// A transfer state {lower, upper, min, max} as a channel's value range.
inline double xfunc_lo(const cube_info& e, const std::array<double, 4>& s) {
  // With range 100 to 300 and lower 0.25 this gives 100 + 0.25 * 200 = 150.
  return e.range[0] + s[0] * (e.range[1] - e.range[0]);
}
// Measured down from the top of the range, so upper 1 gives range[1] exactly; 0.75 on 100 to 300
// gives 300 - 50 = 250.
inline double xfunc_hi(const cube_info& e, const std::array<double, 4>& s) {
  return e.range[1] + (s[1] - 1) * (e.range[1] - e.range[0]);
}
}  // namespace session_PRIV

// First step of a chain in which each reply starts the next request: select, get_catalog,
// get_state, then enter_stage3 on the GUI thread. The handlers hold self(), which keeps the
// session alive until the reply, and their own copy of the connection to pass on. A failure ends
// the chain.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::select(client_end&& conn) {
  _api.select(conn, _args->repo).async_wait(io_ex(), [s = self(), conn](likely<vivev_api::select_result>&& r) mutable {
    if (!r.has_value()) {
      auto f = failure_of(r);
      // Only a network failure offers a retry; a refusal for another reason is critical. The later
      // requests follow the same rule.
      if (f.network)
        s->post_ask_retry("Select error: network failure.", std::move(f.text), {});
      else
        s->post_critical_error("Select error.", std::move(f.text), {});
      return;
    }
    auto& v = r.value();
    s->_proj_tier = v.tier;
    s->_proj_stage = v.stage;
    s->_latest = v.commit_count;
    s->_secret = std::move(v.secret);
    // Once get_state has succeeded, a later select keeps the loaded catalog and only replaces the
    // connection before entering the stage again.
    if (!s->_state_loaded) {
      s->get_catalog(std::move(conn));
      return;
    }
    s->_conn = std::move(conn);
    boost::asio::post(s->ui_executor(), [s] { s->enter_stage3(); });
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::get_catalog(client_end&& conn) {
  _api.get_catalog(conn).async_wait(io_ex(), [s = self(), conn](likely<vivev_api::get_catalog_result>&& r) mutable {
    if (!r.has_value()) {
      auto f = failure_of(r);
      if (f.network)
        s->post_ask_retry("Unable to load catalog: network failure.", std::move(f.text), {});
      else
        s->post_critical_error("Unable to load catalog.", std::move(f.text), {});
      return;
    }
    // load_catalog throws on an empty file, and parsing may throw too; caught here, the error
    // reaches the user instead of escaping the io thread's handler.
    try {
      s->load_catalog(std::move(r.value().file));
    } catch (const std::exception& e) {
      s->post_critical_error("Unable to load catalog.", e.what(), {});
      return;
    }
    s->get_state(std::move(conn));
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::load_catalog(mem_file&& file) {
  if (!file) throw std::runtime_error("no catalog");
  _cube_infos = load_catalog_channels(std::move(file), catalog_base_url(_args->host, _args->port, _args->repo));
  // One entry per channel, at the same index as _cube_infos. Lower 0 and upper 1 select the
  // channel's full value range.
  _xfunc_states.assign(_cube_infos.size(), {0, 1, 0, 1});
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::get_state(client_end&& conn) {
  _api.get_state(conn).async_wait(io_ex(), [s = self(), conn](likely<vivev_api::get_state_result>&& r) mutable {
    if (!r.has_value()) {
      auto f = failure_of(r);
      if (f.network)
        s->post_ask_retry("Unable to load state: network failure.", std::move(f.text), {});
      else
        s->post_critical_error("Unable to load state.", std::move(f.text), {});
      return;
    }
    // Stored only after all three requests succeeded; do_refresh later copies this connection for
    // its own requests.
    s->_conn = conn;
    s->_state_loaded = true;
    boost::asio::post(s->ui_executor(), [s, file = std::move(r.value().file)] { s->enter_stage3(); });
  });
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::enter_stage3() {
  // Tiers 0 to 2 pass. The unsigned cast turns a negative tier into a large number, so it is
  // refused as well.
  if (static_cast<std::uint32_t>(_proj_tier) >= 3) {
    this->ui_critical_error("Permission error.", "Using Tulk Fix not allowed.", "");
    return;
  }
  // Must precede the change to Ready, since it sets the channel flags that _view_avail reads from
  // then on.
  postConstruct();
  future<bool> loaded = load_latest_commits();
  // Without a valid future there is no load to wait for, and the stage stays as it was.
  if (!loaded.valid()) return;
  std::move(loaded).async_wait(this->ui_executor(),
                               [s = self()](likely<bool>&& r) { s->latest_commits_loaded(std::move(r)); });
  this->show_login_info(session_PRIV::endpoint_text(_endpoint), str_glue(_args->user, " (", _gecos, ")").str(),
                        to_string(static_cast<tulk::tier>(_tier)), to_string(static_cast<tulk::stage>(_proj_stage)),
                        to_string(static_cast<tulk::tier>(_proj_tier)));
  change_stage(SessionStage::Ready);
  _state_man.apply_changes();
}

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::postConstruct() {
  _cube_builder = std::make_shared<cube_builder>(this->ui_executor(), this->thread_pool());
  this->init_list();
  wait_cubes();
  _cur_anchor = anchor_id{link_id{1, 0}, 0};
  _tgt_anchor = anchor_id{link_id{4, 0}, 0};
  canvas_set_current();
  fill_channels();
}

// Splits the catalog's channels between the two views by is_pattern, then sets up each view from
// its first channel. Channel numbers start at 1 and 0 means none, hence the k - 1 when indexing.
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::fill_channels() {
  _global_ch = _closeup_ch = 0;
  {
    auto global = this->combo(0);
    auto closeup = this->combo(1);
    global.add("Disabled", 0, false);
    closeup.add("Disabled", 0, false);
    for (std::uint64_t k = 1; k <= _cube_infos.size(); ++k) {
      const cube_info& c = _cube_infos[k - 1];
      // The reference picks the view's own variable, so the first channel of each kind is kept:
      // for pattern, plain, pattern, _closeup_ch is 1 and _global_ch is 2.
      auto& ch = c.is_pattern ? _closeup_ch : _global_ch;
      const bool first = ch == 0;
      if (first) ch = k;
      (c.is_pattern ? closeup : global).add(c.name, k, first);
    }
  }
  _has_global = _global_ch != 0;
  _has_closeup = _closeup_ch != 0;
  this->ui_enable_channel(0, _has_global);
  this->ui_enable_channel(1, _has_closeup);
  if (_closeup_ch) {
    const cube_info& e = _cube_infos[_closeup_ch - 1];
    const auto& st = _xfunc_states[_closeup_ch - 1];
    this->ui_set_range(1, st);
    canvas_set_closeup_info();
    canvas_set_closeup_xfunc(session_PRIV::xfunc_lo(e, st), session_PRIV::xfunc_hi(e, st));
    // The closeup channel goes first, so its centre takes precedence; the global channel is used
    // only if the position is still unset. A position that is already set is kept.
    if (!_cur_pos.flags) calc_center(_cur_pos, _closeup_ch);
    double m = 0;
    // Takes the longest side of two cubes, scaled by resolution: size 128 at resolutions 4, 4 and
    // 40 gives 10240, and a zoom of about 6827.
    for (int i = 0; i < 3; ++i) m = std::max(m, 2.0 * e.cube_sizes[i] * e.xform.resolution[i]);
    canvas_set_closeup_zoom(m * 2 / 3);
  }
  if (_global_ch) {
    const cube_info& e = _cube_infos[_global_ch - 1];
    const auto& st = _xfunc_states[_global_ch - 1];
    this->ui_set_range(0, st);
    canvas_set_global_info();
    canvas_set_global_xfunc(session_PRIV::xfunc_lo(e, st), session_PRIV::xfunc_hi(e, st));
    if (!_cur_pos.flags) calc_center(_cur_pos, _global_ch);
    double m = 0;
    // Here the channel's whole extent counts, not a pair of cubes; double avoids integer
    // arithmetic on large sizes.
    for (int i = 0; i < 3; ++i) m = std::max(m, double(e.sizes[i]) * e.xform.resolution[i]);
    canvas_set_global_zoom(m * 2 / 3);
  }
  // The global view, with the cubes it shows asked for.
  set_view_mode(ViewMode::global);
}

}  // namespace tulk::fix
