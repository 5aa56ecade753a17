// The Connect search both desktop programs run: the newest search replaces
// (and cancels) the one before, and the search itself runs on the worker
// pool, handing its path back through a future.
//
// Threads: supersede and start_path_search are called on the GUI thread;
// the search runs on the pool and only reads the job's cancelled flag and
// the model under its read lock. The result is consumed by the caller's
// continuation, which must test the job's flag: a superseded search's
// result is to be dropped.
// Errors: an exception of the search (a stale end: std::out_of_range, or a
// std::runtime_error) becomes the future's error; path_search_failure
// gives its one-line text.
//
//   auto job = tulk::fix::supersede(_connect_job, cur, tgt);
//   auto f = tulk::fix::start_path_search(pool, _model, job, input, shared_from_this());
//   std::move(f).async_wait(gui, [s, job](likely<delta<add_edge_>>&& r) { ... });
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "corelib/cube.hh"
#include "corelib/future.hh"
#include "corelib/likely.hh"
#include "corelib/model.hh"
#include "fix/connect-job.hh"
#include "fix/graph/edge-model.hh"
#include "fix/position.hh"

namespace tulk::fix {

// What the search reads of the image: the cube (its own reference), its
// channel's voxel-to-world transform, its voxel offset in the channel and
// the intensity window.
struct path_search_input {
  tulk::cube cube;
  affine_xform xform;
  std::array<std::uint32_t, 3> offset{};
  std::array<double, 2> window{};
};

// A new job from cur to tgt in latest: one more attempt when the positions
// are the very same as the previous job's, which is cancelled either way.
std::shared_ptr<ConnectJob> supersede(std::shared_ptr<ConnectJob>& latest, const Position& cur, const Position& tgt);

// Posts the search to pool. owner keeps the model alive while the search
// runs.
future<delta<add_edge_>> start_path_search(boost::asio::thread_pool& pool, edge_model& model,
                                           std::shared_ptr<const ConnectJob> job, path_search_input input,
                                           std::shared_ptr<const void> owner);

// The text of a failed search: the error code's message or the exception's.
std::string path_search_failure(const likely<delta<add_edge_>>& r);

}  // namespace tulk::fix
