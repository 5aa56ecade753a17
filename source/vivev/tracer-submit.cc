// One own change to the server: encoded on the pool, sent as COMMIT with
// what the client holds, the missing commits loaded, and only then the
// change staged under the node ids the server gave it.
#include <algorithm>
#include <cstdint>
#include <span>
#include <sstream>

#include "corelib/delta-body.hh"
#include "corelib/print.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {

template <class T>
Tracer::submit_result Tracer::submit_commit(fiber_ctx& ctx, delta<T>&& d) {
  mem_file body = on_pool(ctx, [&] { return encode_delta(d); });
  const vivev_api::commit_result r = wait(ctx, _api.commit(_conn, T::value, std::move(body), _hist.body_count(), _hist.tail_tip()));
  print("commit res: ", r.nid0, r.id, r.upto);
  if (!load_commits(ctx, _conn, r.upto)) return {SubmitRes::refused, "err load"};
  if (r.nid0 == 0) return {r.id != 0 ? SubmitRes::retry : SubmitRes::refused, {}};
  // The history only grows; an id it already holds is the server's fault.
  // (An empty tail holds nothing: commit 0 of a new repository is fine.)
  if (!_hist.accepts_tail(r.id))
    throw reported_error(str_glue("invalid reply: commit id ", r.id).str());
  const bool staged = on_pool(ctx, [&] {
    TULK_INVARIANT(_pool.get_executor().running_in_this_thread());
    print("model prepare2");
    edge_model::loader ld(_model);
    ld.set_own_commit(r.nid0);
    return _model.load(r.nid0, std::move(d));
  });
  if (!staged) return {SubmitRes::refused, "err load2"};
  print("prepare ok");
  _hist.add_tail(static_cast<std::uint32_t>(r.id));
  return {SubmitRes::ok, {}};
}

bool Tracer::settle_submit(const submit_result& r) {
  if (!model_apply()) throw reported_error("failed to update model 2");
  if (r.first != SubmitRes::ok && !r.second.empty()) throw reported_error("failed to commit: " + r.second);
  return r.first == SubmitRes::ok;
}

template Tracer::submit_result Tracer::submit_commit(fiber_ctx&, delta<add_patch_>&&);
template Tracer::submit_result Tracer::submit_commit(fiber_ctx&, delta<proofread_>&&);
template Tracer::submit_result Tracer::submit_commit(fiber_ctx&, delta<reset_proofread_>&&);

}  // namespace tulk::vivev
