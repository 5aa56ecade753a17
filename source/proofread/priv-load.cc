// Stage 3: the model brought up to the repository (snapshot from the
// shared cache or GET.MODEL, then the missing commits), applied on the GUI
// thread step by step, and the snapshot dump after many loaded commits.
// The loading itself is the editor's (fix/model-sync.hh).
#include <QLabel>

#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

#include "corelib/failure-text.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/fiber-steps.hh"
#include "fix/model-sync.hh"
#include "fix/snapshot-cache.hh"
#include "fix/timer.hh"
#include "guilib/application.hh"
#include "proofread/walk.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {
namespace {

Application& app() { return *Application::instance(); }
io_executor io_ex() { return app().get_io_context().get_executor(); }
pool_executor pool_ex() { return app().get_thread_pool().get_executor(); }

}  // namespace

void Window::enter_stage3() { _priv->enter_stage3(); }

void Window::PRIV::enter_stage3() {
  TULK_INVARIANT(_window != nullptr);
  postConstruct();
  if (_prelock_model.load() != 0) return;
  start_latest_and_seed();
}

void Window::PRIV::start_latest_and_seed() {
  future<bool> loaded = load_latest_commits();
  if (!loaded.valid()) return;
  std::move(loaded).async_wait(app().get_executor(), [self = shared_from_this()](likely<bool>&& r) {
    if (!self->latest_commits_loaded(std::move(r)) || !self->_window) return;
    future<bool> seeded = self->find_seed_pos();
    if (!seeded.valid()) return;
    std::move(seeded).async_wait(Application::instance()->get_executor(),
                                 [self](likely<bool>&& s) { self->present_cube(std::move(s)); });
  });
}

future<bool> Window::PRIV::load_latest_commits() {
  if (_prelock_model.load() != 0) return {};
  _prelock_model.store(-1);
  return spawn(io_ex(), [self = shared_from_this()](fiber_ctx& ctx) { return self->do_load_latest(ctx); });
}

bool Window::PRIV::do_load_latest(fiber_ctx& ctx) {
  _applied.mark(_hist);
  const bool first = !_loaded_once;
  if (!first) {
    // The next cube: what others committed since is part of the new seed.
    client_end conn = _conn;
    const std::uint64_t n = fiber(ctx.get_executor(), _api.select(conn, _args->repo)).async_wait(yield(ctx)).commit_count;
    if (n > _latest_commit.load()) _latest_commit.store(n);
  }
  _loaded_once = true;
  const std::uint32_t had = _hist.body_count();
  if (_hist.body_count() == 0 && _hist.tail_tip() == 0 && !load_model_state(ctx, _conn)) return false;
  // Own commits recorded in the tail must be covered.
  if (_hist.tail_tip() != 0 && _latest_commit.load() < _hist.tail_tip() + 1ull)
    _latest_commit.store(_hist.tail_tip() + 1ull);
  if (!load_commits(ctx, _conn, _latest_commit.load())) return false;
  // Nothing new: nothing staged that the filter would have to follow.
  if (!first && _hist.body_count() == had) return true;
  return model_filter(ctx);
}

bool Window::PRIV::load_model_state(fiber_ctx& ctx, client_end conn) {
  TULK_INVARIANT(_prelock_model.load() == -1);
  timer<3> t;
  t.end(0);
  const snapshot_outcome o =
      load_snapshot(ctx, io_ex(), pool_ex(), _model, _api, std::move(conn), get_state_cachepath(), _latest_commit.load(),
                    &t);
  if (o.refused) return false;
  if (o.commits != 0) {
    _hist.body_count(o.commits);
    print("load model_state timming: ", t);
  }
  return true;
}

std::filesystem::path Window::PRIV::get_state_cachepath() const {
  try {
    return snapshot_cache_path(_args->host, _args->port, _args->repo);
  } catch (const std::exception& e) {
    // The cache is an optimisation: a folder that cannot be made is a miss.
    print("state_cache no cache folder: ", e.what());
    return {};
  }
}

bool Window::PRIV::load_commits(fiber_ctx& ctx, client_end conn, std::uint64_t upto) {
  TULK_INVARIANT(_prelock_model.load() == -1);
  if (_hist.body_count() >= upto) return true;
  timer<4> t;
  const bool ok =
      tulk::load_commits(ctx, io_ex(), pool_ex(), _model, _hist, _api, std::move(conn), upto, [this, &ctx] {
        // What is staged so far, filtered, then applied on the GUI thread
        // while the fiber waits.
        if (!model_filter(ctx)) return false;
        promise<bool> p;
        future<bool> f = p.get_future();
        boost::asio::post(app().get_executor(), [self = shared_from_this(), p = std::move(p)]() mutable {
          try {
            std::move(p).set(self->model_apply(false));
          } catch (...) {
            std::move(p).set_error(std::current_exception());
          }
        });
        const bool applied = fiber(io_ex(), std::move(f)).async_wait(yield(ctx));
        if (applied) _applied.mark(_hist);
        return applied;
      }, &t);
  if (ok) print("load commits timming: ", t);
  return ok;
}

bool Window::PRIV::model_filter(fiber_ctx& ctx) {
  TULK_INVARIANT(_prelock_model.load() == -1);
  return on_pool<bool>(ctx, io_ex(), pool_ex(), [this] { return filter_staged(); });
}

bool Window::PRIV::filter_staged() {
  TULK_INVARIANT(_prelock_model.load() == -1);
  edge_model::loader ld(_model);
  return ld.merge() && ld.filter();
}

bool Window::PRIV::model_filter(fiber_ctx& ctx, const world_box& box) {
  print(1, "model filter", box[0], ",", box[1], ",", box[2], ",", box[3], ",", box[4], ",", box[5]);
  return on_pool<bool>(ctx, io_ex(), pool_ex(), [this, box] {
    TULK_INVARIANT(Application::instance()->get_thread_pool().get_executor().running_in_this_thread());
    edge_model::loader ld(_model);
    return ld.filter(box);
  });
}

bool Window::PRIV::model_apply(bool last) {
  TULK_INVARIANT(Application::instance()->on_gui_thread());
  std::uint64_t counted = 0;
  {
    edge_model::updater up(_model);
    if (up.has_staged()) {
      if (!up.apply()) return false;
      print(1, "model changed");
      canvas_model_changed(up._removed_edges);
      if (!last || _cur_fix.kind == 0) jumpToPosition(fix::fix_pos(_cur_pos, _cur_anchor, up), up);
      if (!last || _tgt_fix.kind == 0) target_changed(fix::fix_pos(_tgt_pos, _tgt_anchor, up), up);
    }
    // Read by the dump under its read lock: the applied state's count.
    _applied_commits.store(_hist.body_count());
    _applied_tail.store(_hist.tail_tip() != 0);
    if (!last) return true;
    if (const node_id nid = up.own_commit(); nid != 0) {
      if (_cur_fix.kind != 0) jumpToPosition(fix::fix_pos(_cur_pos, _cur_fix, up, nid), up);
      if (_tgt_fix.kind != 0) target_changed(fix::fix_pos(_tgt_pos, _tgt_fix, up, nid), up);
    }
    _cur_anchor = fix::anchor_of(_model, _cur_pos, up);
    _tgt_anchor = fix::anchor_of(_model, _tgt_pos, up);
    _cur_fix = _tgt_fix = fix::FixPos{};
    if (_window) _ui.tgt_node->setText(QString::fromStdString(format_link(_tgt_anchor.link, up)));
    counted = _model.loaded_bytes().load();
  }
  if (counted > SNAPSHOT_CACHE_THRESHOLD) post_dump(counted);
  return true;
}

void Window::PRIV::post_dump(std::uint64_t counted) {
  // A dump covers the body only; with a tail it would claim commits it lacks.
  if (_hist.tail_tip() != 0) return;
  // One at a time: each takes off what it counted.
  if (_dumping.exchange(true)) return;
  print("state_cache cache overflow: ", counted, " dumping...");
  boost::asio::post(app().get_thread_pool(), [self = shared_from_this(), counted, path = get_state_cachepath()] {
    try {
      dump_snapshot(
          self->_model,
          [&self]() -> std::optional<std::uint32_t> {
            if (self->_applied_tail.load()) return std::nullopt;
            return self->_applied_commits.load();
          },
          counted, path);
    } catch (const std::exception& e) {
      print("state_cache dump failed: ", e.what());
    }
    self->_dumping.store(false);
  });
}

bool Window::PRIV::final_apply() {
  if (model_apply(true)) {
    // Between jobs the mark is the history, whatever ends the next job.
    _applied.mark(_hist);
    return true;
  }
  // The updater committed nothing and dropped the staging.
  _applied.drop_staging(_model, _hist);
  critical_err("Error", "model apply error", {});
  return false;
}

bool Window::PRIV::latest_commits_loaded(likely<bool>&& r) {
  const char* err = !r.has_value() ? "load commit error" : !r.value() ? "load commit error2" : nullptr;
  if (err) {
    if (!r.has_value()) print("load commits: ", failure_text(r));
    // A failed load may stop inside a batch or a delta: nothing of it is
    // applied (or dumped). The model keeps what the load's steps applied,
    // the history names just that, and a Refresh asks for the rest.
    _applied.drop_staging(_model, _hist);
    critical_err("Error", err, {});
  }
  // Positions, anchors and the label follow what the model holds.
  const bool applied = final_apply();
  _prelock_model.store(0);
  ++_loads_done;
  return !err && applied;
}

}  // namespace tulk::proofread
