// The import and reset modes of the Tracer: the session around
// run_import_pieces and compute_reset_proofread.
#include <functional>
#include <tuple>

#include "corelib/print.hh"
#include "vivev/diff-file.hh"
#include "vivev/import-helper.hh"
#include "vivev/reset-proofread.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {

void Tracer::run_import(fiber_ctx& ctx) {
  ImportHelper h;
  h.read_file(_args.import_file.string());
  if (_args.import_fin) h.mark_finished();
  if (h.todo.empty()) return;  // nothing to connect for
  prepare(ctx);
  std::tie(_chan_hd, _chan_ds) = select_chan();
  start_cube_builder();
  h.start();

  // The pieces go through the Tracer's own submission and catch-up.
  class peer : public import_peer {
   public:
    peer(Tracer& t, fiber_ctx& ctx) : _t(t), _ctx(ctx) {}
    void run_task(const std::function<void()>& task) override {
      _t.on_pool(_ctx, [&] {
        task();
        return true;
      });
    }
    result submit(const delta<add_patch_>& d) override {
      const submit_result r = _t.submit_commit(_ctx, delta<add_patch_>(d));
      if (_t.settle_submit(r)) return {verdict::accepted, {}, _t.nid0()};
      return {r.first == SubmitRes::retry ? verdict::retry : verdict::refused, r.second, 0};
    }
    void catch_up() override {
      _t.select(_ctx);
      _t.catch_up(_ctx);
    }

   private:
    Tracer& _t;
    fiber_ctx& _ctx;
  } p(*this, ctx);
  run_import_pieces(h, _cubes.at(_chan_hd - 1), p);
}

void Tracer::run_reset(fiber_ctx& ctx) {
  // The reset reads the diff files again with the model; a missing or
  // malformed one is told before the login and the download.
  check_diff_files(_args.diffs);
  prepare(ctx);
  catch_up(ctx);
  auto d = on_pool(ctx, [&] { return compute_reset_proofread(_model, _args.diffs, _args.reset_all); });
  if (d.nodes.empty() && d.props.empty()) return;  // nothing to send
  const submit_result r = submit_commit(ctx, std::move(d));
  if (!settle_submit(r) && r.first == SubmitRes::refused) throw reported_error("commit refused by server");
}

}  // namespace tulk::vivev
