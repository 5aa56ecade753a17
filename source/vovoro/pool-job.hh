// tulk::run_on_pool: runs a blocking job (repository replay, password
// hashing, parsing a request body) on the worker pool and hands its result
// back to the event loop that asked for it.
//
//   run_on_pool(pool, io_ctx.get_executor(), [model] { return model->dump_state(); })
//       .async_wait(io_ctx.get_executor(), [this](likely<mem_file>&& r) { ... });
//
// job() runs once on a pool thread. Its value, or the exception it throws,
// fulfils the returned future on the home executor; the job object (and
// what it captured, such as a session) is destroyed there too, so the
// loop's single-threaded state is never released on a pool thread. When the
// home context has been shut down meanwhile, result and job are dropped on
// the pool thread and the future reports a broken promise. A job that is
// never run (the pool stopped) breaks the promise as well.
//
// Threads: call on the home executor's thread; the job must touch nothing
// that lives only on the loop.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "corelib/failure-text.hh"
#include "corelib/future.hh"
#include "corelib/likely.hh"
#include "corelib/weak-executor.hh"

namespace tulk {

namespace pool_job_PRIV {

// The job's outcome and the job itself, carried back home to be delivered.
template <class Job, class R>
class delivery {
 public:
  delivery(promise<R>&& p, Job&& job) : _p(std::move(p)), _job(std::move(job)) {}
  delivery(delivery&&) = default;

  // On the pool.
  void run() {
    try {
      _value.emplace(_job());
    } catch (...) {
      _error = std::current_exception();
    }
  }
  // On the home executor.
  void operator()() {
    if (_value)
      std::move(_p).set(std::move(*_value));
    else
      std::move(_p).set_error(_error ? _error : std::make_exception_ptr(broken_promise()));
  }

 private:
  promise<R> _p;
  Job _job;
  std::optional<R> _value;
  std::exception_ptr _error;
};

}  // namespace pool_job_PRIV

template <class Ex, class Job, class R = std::invoke_result_t<std::decay_t<Job>&>>
future<R> run_on_pool(boost::asio::thread_pool& pool, const Ex& home, Job&& job) {
  static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "a pool job returns a value");
  using D = pool_job_PRIV::delivery<std::decay_t<Job>, R>;
  promise<R> p;
  future<R> f = p.get_future();
  boost::asio::post(pool, [d = D(std::move(p), std::decay_t<Job>(std::forward<Job>(job))),
                           back = weak_executor<Ex>(home)]() mutable {
    d.run();
    back.post(std::move(d));  // a dead home drops d here: the promise breaks
  });
  return f;
}

}  // namespace tulk
