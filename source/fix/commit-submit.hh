// One own change of a desktop client to the server: the delta encoded (on
// the pool unless it is small, then in the fiber), sent as COMMIT with what
// the client holds (base: the history's body count, tip: its newest tail
// number), the commits the reply names as missing caught up, and only then
// the change staged under the node ids the server gave it. Qt-free; the editor's and
// the proofreader's sessions both call it from their submission fibers.
//
//   // in a fiber on the io_context, with the model held for a change:
//   tulk::submit_links l{home, pool, model, hist, api};
//   tulk::submit_result r = tulk::submit_delta(ctx, l, conn, std::move(d),
//       [&](client_end c, std::uint64_t upto) { return load_commits(ctx, c, upto); });
//   // r.first: Error (message "err load", "err load2" or empty for NO),
//   //          Accepted (staged, not applied), Retry (RETRY)
//
// Outcomes: Error with "err load" when the catch-up fails (whatever the
// server answered); Error with an empty message for NO; Retry for RETRY;
// Error with "err load2" when the accepted change does not stage; Accepted
// otherwise, after the encoded size was added to model.loaded_bytes() and
// the commit's number to hist. In every case what the catch-up staged
// stays staged for the caller's application.
// Threads: submit_delta runs in a fiber on home and waits for its pool
// steps (encode_delta and stage_own_commit of a delta of more than a few
// dozen entries; a smaller one is done in the fiber) one at a time; from
// the COMMIT to its return home's thread polls instead of sleeping, for at
// most a few milliseconds (io-keep-awake.hh). The caller keeps everything
// it passes alive until it returns and keeps other writers of hist and of
// the model away meanwhile.
// Errors (thrown into the fiber): an invalid delta ("invalid delta: ..."),
// "failed to save delta", a failed request ("server failure: ...",
// "invalid reply: ...", a lost connection), and an accepted commit number
// that the history cannot take ("invalid reply: commit id N").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "corelib/delta-body.hh"
#include "corelib/commit.hh"
#include "corelib/connection.hh"
#include "corelib/fiber.hh"
#include "corelib/mem-file.hh"
#include "corelib/model.hh"
#include "corelib/vivev-api.hh"
#include "fix/commit-steps.hh"
#include "fix/fiber-steps.hh"
#include "fix/graph/edge-model.hh"

namespace tulk {

enum class SubmitRes : std::uint32_t { Error = 0, Accepted = 1, Retry = 2 };
using submit_result = std::pair<SubmitRes, std::string>;

struct submit_links {
  io_executor home;
  pool_executor pool;
  edge_model& model;
  commit_history& hist;
  vivev_api& api;
  commit_steps* steps = nullptr;  // a benchmark's record of the steps, or none
};

// Pool or fiber: stages d as the own commit whose new nodes are numbered from
// first, under the model's read and staging lock; false when it does not
// fit the model.
template <class T>
bool stage_own_commit(edge_model& model, node_id first, delta<T>&& d);

// Whether submit_delta encodes and stages d in the fiber (a delta of a few
// dozen entries: microseconds of work, less than a hop to the pool).
template <class T>
bool stages_inline(const delta<T>& d);

// Fiber: catch_up(conn, upto) loads and stages the commits below upto that
// hist lacks (true when done); prepare(first, delta) stages the own change
// (stage_own_commit when empty), on the pool, or in the fiber when the
// delta is small.
template <class T>
submit_result submit_delta(fiber_ctx& ctx, const submit_links& l, client_end conn, delta<T>&& d,
                           const std::function<bool(client_end, std::uint64_t)>& catch_up,
                           const std::function<bool(node_id, delta<T>&&)>& prepare = {});

}  // namespace tulk
