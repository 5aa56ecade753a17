// Refresh: the commits the server gained since the last load, applied at
// once, without a new seed; the block around the seed is asked for again.
#include "corelib/print.hh"
#include "guilib/application.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

void Window::on_view_refresh_triggered() { _priv->on_view_refresh(); }

void Window::PRIV::on_view_refresh() {
  startDownloadCube();
  future<bool> f = start_refresh();
  print("start_refresh");
  if (!f.valid()) return;
  std::move(f).async_wait(Application::instance()->get_executor(), [self = shared_from_this()](likely<bool>&& r) {
    print("finish_refresh");
    self->finish_refresh(std::move(r));
  });
}

future<bool> Window::PRIV::start_refresh() {
  if (_prelock_model.load() != 0 || _loads_done == 0) return {};
  _prelock_model.store(-1);
  return spawn(Application::instance()->get_io_context().get_executor(),
               [self = shared_from_this()](fiber_ctx& ctx) { return self->do_refresh(ctx); });
}

bool Window::PRIV::do_refresh(fiber_ctx& ctx) {
  _applied.mark(_hist);
  client_end conn = _conn;
  const std::uint64_t n = fiber(ctx.get_executor(), _api.select(conn, _args->repo)).async_wait(yield(ctx)).commit_count;
  return load_commits(ctx, _conn, n) && model_filter(ctx);
}

void Window::PRIV::finish_refresh(likely<bool>&& r) {
  // The same ending as a load, failed or not; the canvas shows the change
  // at once.
  latest_commits_loaded(std::move(r));
  canvas_apply_changes();
}

}  // namespace tulk::proofread
