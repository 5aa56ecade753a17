// Waiting in a fiber on the io_context for a future, and for one step run
// on a worker pool: the pattern of the clients' model loading and commit
// submission.
//
//   mem_file f = tulk::on_pool<mem_file>(ctx, home, pool, [&] { return encode(); });
//
// Threads: await and on_pool are called inside a fiber whose executor is
// home; fn runs on the pool, and the fiber waits (suspended) for it, so fn
// may use the fiber's locals by reference. Errors: an exception thrown by
// fn (or a broken future) is thrown again in the fiber.
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "corelib/fiber.hh"
#include "corelib/future.hh"

namespace tulk {

using pool_executor = boost::asio::thread_pool::executor_type;

template <class T>
T await(fiber_ctx& ctx, const io_executor& home, future<T>&& f) {
  return fiber(home, std::move(f)).async_wait(yield(ctx));
}

template <class T, class Fn>
T on_pool(fiber_ctx& ctx, const io_executor& home, const pool_executor& pool, Fn&& fn) {
  promise<T> p;
  future<T> f = p.get_future();
  boost::asio::post(pool, [fn = std::forward<Fn>(fn), p = std::move(p)]() mutable {
    try {
      std::move(p).set(fn());
    } catch (...) {
      std::move(p).set_error(std::current_exception());
    }
  });
  return await(ctx, home, std::move(f));
}

}  // namespace tulk
