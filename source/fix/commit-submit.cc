#include "fix/commit-submit.hh"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <sstream>
#include <string_view>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "fix/io-keep-awake.hh"

namespace tulk {

template <class T>
bool stage_own_commit(edge_model& model, node_id first, delta<T>&& d) {
  edge_model::loader ld(model);
  ld.set_own_commit(first);
  return model.load(first, std::move(d));
}

namespace {

// Up to this many entries a delta encodes and stages in microseconds: less
// than the two thread hops to the pool and back would cost. Staging in the
// fiber cannot stall the io thread: the caller holds the model for this
// change, so no updater is pending and no other loader stages meanwhile.
constexpr std::size_t INLINE_ENTRIES = 64;

// How long the io thread stays awake for the replies of one submission: a
// loopback round trip with its catch-up fits well inside; a slower network
// costs at most this much of a core per commit.
constexpr auto AWAKE_LIMIT = std::chrono::milliseconds(2);

template <class T>
std::size_t entries_of(const delta<T>& d) {
  std::size_t n = 1;
  if constexpr (requires { d.nodes.size(); }) n += d.nodes.size();
  if constexpr (requires { d.props.size(); }) n += d.props.size();
  if constexpr (requires { d.links.size(); }) n += d.links.size();
  return n;
}

}  // namespace

template <class T>
bool stages_inline(const delta<T>& d) {
  return entries_of(d) <= INLINE_ENTRIES;
}

template <class T>
submit_result submit_delta(fiber_ctx& ctx, const submit_links& l, client_end conn, delta<T>&& d,
                           const std::function<bool(client_end, std::uint64_t)>& catch_up,
                           const std::function<bool(node_id, delta<T>&&)>& prepare) {
  mark_step(l.steps, commit_steps::in_fiber);
  const bool small = stages_inline(d);
  mem_file body = small ? encode_delta(d) : on_pool<mem_file>(ctx, l.home, l.pool, [&d] { return encode_delta(d); });
  const std::uint64_t size = body.length();
  mark_step(l.steps, commit_steps::encoded);
  const io_keep_awake awake(l.home, AWAKE_LIMIT);
  future<vivev_api::commit_result> sent =
      l.api.commit(conn, T::value, std::move(body), l.hist.body_count(), l.hist.tail_tip());
  mark_step(l.steps, commit_steps::sent);
  const vivev_api::commit_result r = await(ctx, l.home, std::move(sent));
  mark_step(l.steps, commit_steps::replied);
  print("commit res: ", r.nid0, r.id, r.upto);
  if (!catch_up(conn, r.upto)) return {SubmitRes::Error, "err load"};
  mark_step(l.steps, commit_steps::caught_up);
  if (r.nid0 == 0) return {r.id != 0 ? SubmitRes::Retry : SubmitRes::Error, {}};
  if (!l.hist.accepts_tail(r.id)) report("invalid reply: commit id ", r.id);
  const auto stage = [&] {
    return prepare ? prepare(r.nid0, std::move(d)) : stage_own_commit(l.model, r.nid0, std::move(d));
  };
  const bool staged = small ? stage() : on_pool<bool>(ctx, l.home, l.pool, [&] {
    TULK_INVARIANT(l.pool.running_in_this_thread());
    return stage();
  });
  if (!staged) return {SubmitRes::Error, "err load2"};
  mark_step(l.steps, commit_steps::staged);
  print("prepare ok");
  l.model.loaded_bytes().fetch_add(size);
  l.hist.add_tail(static_cast<std::uint32_t>(r.id));
  return {SubmitRes::Accepted, {}};
}

#define TULK_SUBMIT_KIND(T)                                                                                 \
  template bool stage_own_commit(edge_model&, node_id, delta<T>&&);                                         \
  template bool stages_inline(const delta<T>&);                                                              \
  template submit_result submit_delta(fiber_ctx&, const submit_links&, client_end, delta<T>&&,               \
                                      const std::function<bool(client_end, std::uint64_t)>&,                \
                                      const std::function<bool(node_id, delta<T>&&)>&);
TULK_SUBMIT_KIND(add_edge_)
TULK_SUBMIT_KIND(add_prop_)
TULK_SUBMIT_KIND(chg_prop_)
TULK_SUBMIT_KIND(add_patch_)
TULK_SUBMIT_KIND(del_patch_)
TULK_SUBMIT_KIND(proofread_)
TULK_SUBMIT_KIND(reset_proofread_)
#undef TULK_SUBMIT_KIND

}  // namespace tulk
