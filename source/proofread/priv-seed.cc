// The seed workflow: draw a seed, move there, request the image block
// around it, restrict the model to the block's box, and the next cube.
#include <QProgressBar>

#include <boost/asio/post.hpp>

#include <cmath>
#include <exception>
#include <utility>

#include "corelib/print.hh"
#include "fix/catalog-load.hh"
#include "fix/fiber-steps.hh"
#include "fix/graph/graph-search.hh"
#include "guilib/application.hh"
#include "proofread/walk.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {
namespace {

// Around the block: nodes just outside it still show where edges go.
constexpr double FILTER_MARGIN = 30;
// How far the node walk keeps off a block's sides (find_next_node's box).
constexpr double WALK_MARGIN = 6;

}  // namespace

// The draw scans the whole model: it runs on the pool, under the read lock,
// while the GUI thread only moves to the node drawn. The guard is held from
// the draw to present_cube, so the model cannot change in between.
future<bool> Window::PRIV::find_seed_pos() {
  const std::uint32_t draw = _seed.next();
  const bool errors_first = static_cast<unsigned>(_tier2) < 3;
  _prelock_model.store(-1);
  return spawn(Application::instance()->get_io_context().get_executor(),
               [self = shared_from_this(), draw, errors_first](fiber_ctx& ctx) {
                 Application& app = *Application::instance();
                 const io_executor io = app.get_io_context().get_executor();
                 const node_id node = on_pool<node_id>(ctx, io, app.get_thread_pool().get_executor(), [&] {
                   auto r = self->_model.lock_read();
                   return get_seed_pos_random(r, errors_first, draw);
                 });
                 // No seed: the presentation then finds nothing staged.
                 if (node == 0) return true;
                 promise<world_box> p;
                 future<world_box> f = p.get_future();
                 boost::asio::post(app.get_executor(), [self, node, p = std::move(p)]() mutable {
                   try {
                     std::move(p).set(self->move_to_seed(node));
                   } catch (...) {
                     std::move(p).set_error(std::current_exception());
                   }
                 });
                 const world_box box = fiber(io, std::move(f)).async_wait(yield(ctx));
                 return self->model_filter(ctx, box);
               });
}

world_box Window::PRIV::move_to_seed(node_id node) {
  {
    auto r = _model.lock_read();
    jumpToPosition(node_position(node, r), r);
    target_changed(fix::Position{}, r);
  }
  canvas_apply_changes();
  _seed_pos = _cur_pos;
  _skipped.clear();
  startDownloadCube();
  return widen_box(_cube_bbox, FILTER_MARGIN);
}

void Window::PRIV::startDownloadCube() {
  if (!_seed_pos.flags || _closeup_ch == 0 || !_cube_builder) return;
  const node_attr a = _seed_pos.point();
  const std::array<double, 3> w{a.x(), a.y(), a.z()};
  const std::array<unsigned, 3> cur{_cube_offset[0], _cube_offset[1], _cube_offset[2]};
  const cube_info& info = _cube_infos[_closeup_ch - 1];
  if (!_cube_builder->build(static_cast<unsigned>(_closeup_ch), info, w, false, _cube ? &cur : nullptr, false))
    return;
  std::array<unsigned, 6> v{};
  if (_cube_builder->get_bbox(v)) {
    print(1, "calc bbox", v[0], ",", v[1], ",", v[2], ",", v[3], ",", v[4], ",", v[5]);
    _cube_bbox = block_world_box(v, info.xform);
    _walk_bbox = walk_world_box(v, info.sizes, info.xform, WALK_MARGIN);
    const auto& b = _cube_bbox;
    print(1, "calc bbox", b[0], ",", b[1], ",", b[2], ",", b[3], ",", b[4], ",", b[5]);
  } else {
    _cube_bbox = NO_BLOCK_BOX;
    _walk_bbox = NO_BLOCK_BOX;
  }
  if (_window) {
    _progr->setValue(0);
    _progr->setVisible(true);
  }
  _dl_start = std::chrono::steady_clock::now();
}

void Window::PRIV::wait_cube() {
  std::weak_ptr<PRIV> weak = shared_from_this();
  _cube_builder->async_wait([weak](const std::error_code& ec, int progress) {
    if (auto self = weak.lock()) self->cubeFinished(ec, progress);
  });
}

void Window::PRIV::cubeFinished(const std::error_code& ec, int progress) {
  if (ec) print("error load cube: ", ec.message());
  if (progress == 1001) {
    // A failed block (no cube) is skipped, so the results behind it still come.
    for (auto out = _cube_builder->get(); out.cube || !out.url.empty(); out = _cube_builder->get()) {
      if (!out.cube) continue;
      const auto sz = out.cube.sizes();
      print("Cube: ", sz[0], "x", sz[1], "x", sz[2], " +", out.cube.ystride());
      print("cube_out: ", out.channel);
      if (out.channel != _closeup_ch) continue;
      cube_info& info = _cube_infos[out.channel - 1];
      if (info.range[0] == 0 && info.range[1] == 0) info.range = voxel_type_range(out.cube.type());
      _cube = std::move(out.cube);
      _cube_offset = out.offset;
      _cube_url = std::move(out.url);
      canvas_set_closeup_cube();
    }
    canvas_apply_changes();
    if (_window) _progr->setVisible(false);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _dl_start).count();
    print("Download takes: ", ms, "ms");
  } else if (_window) {
    _progr->setValue(progress);
  }
  wait_cube();
}

void Window::PRIV::present_cube(likely<bool>&& r) {
  if (!r.has_value())
    critical_err("Error", "set filter error", {});
  else if (!r.value())
    critical_err("Error", "set filter error2", {});
  if (!model_apply(true)) critical_err("Error", "model apply error", {});
  canvas_apply_changes();
  _prelock_model.store(0);
}

void Window::PRIV::on_goto_next_cube() {
  // Before the first load has ended there is no repository to go on in.
  if (_prelock_model.load() != 0 || _loads_done == 0) return;
  start_latest_and_seed();
}

void Window::on_goto_next_cube_triggered() { _priv->on_goto_next_cube(); }

}  // namespace tulk::proofread
