#include "fix/commit-submit.hh"

#include <algorithm>
#include <cstdint>
#include <span>
#include <sstream>
#include <string_view>

#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk {

template <class T>
mem_file encode_delta(delta<T>& d) {
  if (delta_traits<T>::cannolize(d) < 0) report("invalid delta: ", to_string(T::value));
  std::stringbuf sb;
  if (!delta_traits<T>::save(d, sb)) report("failed to save delta");
  mutable_mem_file out(true);
  const std::string_view bytes = sb.view();
  for (std::size_t done = 0; done < bytes.size();) {
    const std::span<char> room = out.map_tail();
    const std::size_t k = std::min(room.size(), bytes.size() - done);
    bytes.copy(room.data(), k, done);
    out.add_tail(k);
    done += k;
  }
  return mem_file(std::move(out));
}

template <class T>
bool stage_own_commit(edge_model& model, node_id first, delta<T>&& d) {
  edge_model::loader ld(model);
  ld.set_own_commit(first);
  return model.load(first, std::move(d));
}

bool commit_number_fits(const commit_history& hist, std::uint64_t id) noexcept {
  if (id > UINT32_MAX || id < hist.body_count()) return false;
  // A number the tail holds already, or one below its newest, would break
  // the history's order.
  return hist.tail().empty() || id > hist.tail_tip();
}

template <class T>
submit_result submit_delta(fiber_ctx& ctx, const submit_links& l, client_end conn, delta<T>&& d,
                           const std::function<bool(client_end, std::uint64_t)>& catch_up,
                           const std::function<bool(node_id, delta<T>&&)>& prepare) {
  mem_file body = on_pool<mem_file>(ctx, l.home, l.pool, [&d] { return encode_delta(d); });
  const std::uint64_t size = body.length();
  const vivev_api::commit_result r =
      await(ctx, l.home, l.api.commit(conn, T::value, std::move(body), l.hist.body_count(), l.hist.tail_tip()));
  print("commit res: ", r.nid0, r.id, r.upto);
  if (!catch_up(conn, r.upto)) return {SubmitRes::Error, "err load"};
  if (r.nid0 == 0) return {r.id != 0 ? SubmitRes::Retry : SubmitRes::Error, {}};
  if (!commit_number_fits(l.hist, r.id)) report("invalid reply: commit id ", r.id);
  const bool staged = on_pool<bool>(ctx, l.home, l.pool, [&] {
    TULK_INVARIANT(l.pool.running_in_this_thread());
    return prepare ? prepare(r.nid0, std::move(d)) : stage_own_commit(l.model, r.nid0, std::move(d));
  });
  if (!staged) return {SubmitRes::Error, "err load2"};
  print("prepare ok");
  l.model.loaded_bytes().fetch_add(size);
  l.hist.add_tail(static_cast<std::uint32_t>(r.id));
  return {SubmitRes::Accepted, {}};
}

#define TULK_SUBMIT_KIND(T)                                                                                 \
  template mem_file encode_delta(delta<T>&);                                                                \
  template bool stage_own_commit(edge_model&, node_id, delta<T>&&);                                         \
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
