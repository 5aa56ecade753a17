// Extend and Branch: the shown path committed as one add_edge_; Extend
// goes on from its far end, Branch stays at its start.
#include "corelib/print.hh"
#include "fix/tracing-deltas.hh"
#include "proofread/priv-submit.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {

void Window::on_tracing_extend_triggered() { _priv->on_tracing_extend(false); }
void Window::on_tracing_branch_triggered() { _priv->on_tracing_extend(true); }

void Window::PRIV::on_tracing_extend(bool branch) {
  future<submit_pair> f = branch ? start_branch() : start_extend();
  if (branch)
    print("start_branch");
  else
    print("start_extend ", f.valid() ? 1 : 0);
  if (!f.valid()) return;
  std::move(f).async_wait(Application::instance()->get_executor(),
                          [s = shared_from_this(), branch](likely<submit_pair>&& r) {
                            print(branch ? "finish_branch" : "finish_extend");
                            s->finish_extend(std::move(r));
                          });
}

namespace {

// Both commands send the same delta; only the position fixes differ.
template <class Fixes>
future<Window::PRIV::submit_pair> start_path_commit(Window::PRIV& s, Fixes&& fixes) {
  if (s._path_busy != 0 || s._prelock_model.load() != 0 || s._path.nodes.size() < 2) return {};
  {
    auto r = s._model.lock_read();
    if (!Window::PRIV::check_extend_raised(r, s._tier2, s._path)) return {};
  }
  const fix::path_fixes f = fixes(s._path);
  s._cur_fix = f.cur;
  s._tgt_fix = f.tgt;
  s._prelock_model.store(-1);
  s._path_busy = -1;
  return s.spawn_commit([d = s._path](Window::PRIV& p, fiber_ctx& ctx) mutable {
    return p.submit_commit(ctx, std::move(d));
  });
}

}  // namespace

future<Window::PRIV::submit_pair> Window::PRIV::start_extend() { return start_path_commit(*this, fix::extend_fixes); }

future<Window::PRIV::submit_pair> Window::PRIV::start_branch() { return start_path_commit(*this, fix::branch_fixes); }

void Window::PRIV::finish_extend(likely<submit_pair>&& r) {
  struct release {
    int& busy;
    ~release() { busy = 0; }
  } guard{_path_busy};
  // Whatever the verdict the path is spent: the next try starts with a
  // new Connect.
  finish_commit(std::move(r), [this](const submit_pair&) {
    canvas_clear_path();
    _path.nodes.clear();
  });
}

}  // namespace tulk::proofread
