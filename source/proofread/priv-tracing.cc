// Connect: the path search from the current position to the target
// through the close-up cube, its result shown on the canvas as the
// putative path that Extend and Branch then commit.
#include "corelib/error-line.hh"
#include "fix/path-search.hh"
#include "fix/tracing-deltas.hh"
#include "guilib/application.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

void Window::on_tracing_connect_triggered() { _priv->tracing_connect(); }

void Window::PRIV::tracing_connect() {
  if (_prelock_model.load() == -1 || _path_busy != 0) return;
  if (_cur_pos.flags == 0 || _tgt_pos.flags == 0 || !_cube || _closeup_ch == 0) return;
  if (_closeup_ch > _cube_infos.size() || _closeup_ch > _xfunc_states.size()) return;
  const cube_info& info = _cube_infos[_closeup_ch - 1];
  const std::array<double, 4>& xf = _xfunc_states[_closeup_ch - 1];

  std::shared_ptr<fix::ConnectJob> job = fix::supersede(_connect_st, _cur_pos, _tgt_pos);
  _prelock_model.fetch_add(1);
  Application& app = *Application::instance();
  future<delta<add_edge_>> f =
      fix::start_path_search(app.get_thread_pool(), _model, job,
                             {_cube, info.xform, _cube_offset, fix::connect_window(info.range, xf[0], xf[1])},
                             shared_from_this());
  std::move(f).async_wait(app.get_executor(), [s = shared_from_this(), job](likely<delta<add_edge_>>&& r) {
    s->connect_done(*job, std::move(r));
  });
}

// Only the newest search's result is taken; every one gives its reader
// count back.
void Window::PRIV::connect_done(const fix::ConnectJob& job, likely<delta<add_edge_>>&& r) {
  if (!job.cancelled.load()) {
    if (r.has_value()) {
      _path = std::move(r.value());
      canvas_set_path(_path.nodes.size() >= 2 ? _path.nodes : std::vector<node_attr>{});
    } else {
      error_line(fix::path_search_failure(r));
    }
  }
  canvas_apply_changes();
  _prelock_model.fetch_sub(1);
}

}  // namespace tulk::proofread
