/*
 * Settles the race between a result and the continuation waiting for it with two atomic words in
 * the shared state, which is freed with its last holder. The producer writes the result and calls
 * publish, the consumer calls park, and whichever comes second runs trigger. The self-check chains
 * two such waits over a thread pool and an io_context for nine input pairs.
 */
#include "corelib/future.hh"

#include "corelib/print.hh"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace tulk {

const char* broken_promise::what() const noexcept { return "broken promise"; }
const char* already_retrieved::what() const noexcept { return "already retrieved"; }

namespace future_PRIV {

trigger_op_base::~trigger_op_base() = default;
state_base::~state_base() = default;

void state_base::release(uint32_t bit) noexcept {
  // fetch_and returns the earlier bits: from 3 (promise and future), releasing 1 sees 3 and leaves
  // 2; releasing 2 then sees 2 and deletes.
  if (_holders.fetch_and(~bit) == bit) std::unique_ptr<state_base>{this};
}

void state_base::take_continuation_hold() noexcept {
  if (_holders.fetch_or(kContinuationHold) & kContinuationHold) std::terminate();
}

void state_base::publish() {
  // Both sides set their bit in the same word, so exactly one of publish and park finds the
  // other's bit there and triggers.
  if (_flags.fetch_or(kResultSet) & kWaiting) trigger();
}

void state_base::park(std::unique_ptr<trigger_op_base> op) {
  // Stored before kWaiting is set, as publish may trigger from another thread once it sees that
  // bit.
  _op = std::move(op);
  if (_flags.fetch_or(kWaiting) & kResultSet) trigger();
}

void state_base::trigger() {
  TULK_INVARIANT(_op);
  _op->trigger_fn(this);
}

}  // namespace future_PRIV
}  // namespace tulk

namespace tulk_test {
namespace {

using tulk::error_mix;
using tulk::future;
using tulk::likely;
using tulk::print;
using tulk::promise;

struct chk_env {
  // Declared before the pool, so destroyed after it: the pool's threads are joined while the
  // io_context still exists.
  boost::asio::io_context io{1};
  boost::asio::thread_pool pool{16};
};

// Fulfils a promise from the pool after 100 ms: the number's text for a
// positive number, EINVAL for 0, a captured exception for a negative one.
void fulfil_later(const tulk::weak_executor<boost::asio::thread_pool::executor_type>& pool,
                  promise<std::string> p, int n) {
  pool.dispatch([p = std::move(p), n]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (n > 0) {
      std::move(p).set(std::to_string(n));
    } else if (n == 0) {
      std::move(p).set_error(std::error_code(EINVAL, std::generic_category()));
    } else {
      // Published once the handler is left, so that the exception is not
      // still in flight on this thread while its waiter uses it.
      std::exception_ptr e;
      try {
        throw std::runtime_error("negative");
      } catch (...) {
        e = std::current_exception();
      }
      std::move(p).set_error(std::move(e));
    }
  });
}

future<std::string> async_a(chk_env& env, int i) {
  promise<std::string> p;
  future<std::string> f = p.get_future();
  fulfil_later(tulk::weak_executor(env.pool.get_executor()), std::move(p), i);
  return f;
}

future<std::string> async_b(const tulk::weak_executor<boost::asio::thread_pool::executor_type>& pool,
                            int j) {
  promise<std::string> p;
  future<std::string> f = p.get_future();
  fulfil_later(pool, std::move(p), j);
  return f;
}

// a(i) and then b(j), both awaited on the io_context; the texts are joined.
future<std::string> async_serial(chk_env& env, int i, int j) {
  promise<std::string> p;
  future<std::string> f = p.get_future();
  auto io = env.io.get_executor();
  async_a(env, i).async_wait(io, [&env, io, j, p = std::move(p)](likely<std::string>&& a) mutable {
    if (!a.has_value()) {
      std::move(p).set_error(std::move(a).error_part());
      return;
    }
    tulk::weak_executor pool(env.pool.get_executor());
    // The first text is moved into the capture because a refers into a state that may be freed
    // once this handler returns. For i = j = 1 the outer promise gets "11".
    async_b(pool, j).async_wait(io, [first = std::move(a).get(), p = std::move(p)](likely<std::string>&& b) mutable {
      if (!b.has_value())
        std::move(p).set_error(std::move(b).error_part());
      else
        std::move(p).set(first + b.get());
    });
  });
  return f;
}

}  // namespace

int chk_promise() {
  chk_env env;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      print("try ", i, ",", j);
      async_serial(env, i, j).async_wait(env.io.get_executor(), [i, j](likely<std::string>&& r) {
        print("  prom_ser: ", i, "+", j, "=", r.value());
      });
    }
  }
  // An exception from a handler leaves run() without stopping the context, so the next call goes
  // on with the remaining handlers; a normal return ends the loop.
  for (;;) {
    try {
      env.io.run();
      break;
    } catch (const std::exception& e) {
      print("   exception: ", e.what());
    }
  }
  return 0;
}

}  // namespace tulk_test
