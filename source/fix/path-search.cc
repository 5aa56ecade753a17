// The Connect search on the worker pool, shared by tulk-fix and
// tulk-proofread.
#include "fix/path-search.hh"

#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

#include "corelib/failure-text.hh"
#include "corelib/print.hh"
#include "fix/graph/connect-alg.hh"

namespace tulk::fix {

std::shared_ptr<ConnectJob> supersede(std::shared_ptr<ConnectJob>& latest, const Position& cur, const Position& tgt) {
  auto job = std::make_shared<ConnectJob>();
  job->current = cur;
  job->target = tgt;
  // Has to run before latest is replaced, as the attempt follows from the previous job, which is
  // null for the first search.
  job->attempt = next_attempt(latest.get(), cur, tgt);
  // The earlier search holds its own reference to its job, so it can still read this flag after
  // latest lets go of it.
  if (latest) latest->cancelled.exchange(1);
  latest = job;
  return job;
}

future<delta<add_edge_>> start_path_search(boost::asio::thread_pool& pool, edge_model& model,
                                           std::shared_ptr<const ConnectJob> job, path_search_input input,
                                           std::shared_ptr<const void> owner) {
  promise<delta<add_edge_>> p;
  future<delta<add_edge_>> f = p.get_future();
  // The closure owns the job, the input and the owner until the search ends; the model is held by
  // reference only and relies on owner.
  boost::asio::post(pool, [&model, job = std::move(job), in = std::move(input), owner = std::move(owner),
                           p = std::move(p)]() mutable {
    print("asdfasdf");
    try {
      ConnectAlg alg{model, job->current, job->target, job->attempt, job->cancelled, in.cube, in.xform, in.offset,
                     in.window};
      std::move(p).set(alg.compute());
    } catch (...) {
      // Hands the exception to whoever waits on the future; otherwise it would escape into the
      // pool's thread.
      std::move(p).set_error(std::current_exception());
    }
    print("gggg");
  });
  return f;
}

std::string path_search_failure(const likely<delta<add_edge_>>& r) { return failure_text(r, "unknown failure"); }

}  // namespace tulk::fix
