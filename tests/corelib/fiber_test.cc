#include "corelib/fiber.hh"

#include "testutil/debug-lines.hh"
#include "testutil/future-outcome.hh"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using tulk::fiber_ctx;
using tulk::future;
using tulk::likely;
using tulk::promise;
using tulk::yield;

using tulk_test::outcome_of;

// "no thread switch" is a debug line.
const bool debug_on = tulk_test::enable_debug_lines();

// Sets a flag when destroyed: shows that a fiber's stack was unwound.
struct unwind_mark {
  std::atomic<bool>* flag;
  ~unwind_mark() { *flag = true; }
};

TEST(Fiber, SpawnedOnItsOwnThreadRunsAtOnce) {
  ASSERT_TRUE(debug_on);
  boost::asio::io_context io;
  bool body_done_inside_spawn = false;
  std::optional<future<int>> f;
  testing::internal::CaptureStderr();
  boost::asio::post(io, [&] {
    bool ran = false;
    f.emplace(tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
      ran = ctx.get_executor().running_in_this_thread();
      return 7;
    }));
    body_done_inside_spawn = ran;
  });
  io.run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(body_done_inside_spawn);
  EXPECT_NE(err.find("no thread switch"), std::string::npos);
  EXPECT_EQ(outcome_of(std::move(*f)).value(), 7);
}

TEST(Fiber, SpawnedElsewhereStartsWhenTheExecutorRuns) {
  boost::asio::io_context io;
  std::atomic<bool> started{false};
  bool on_io = false;
  future<std::string> f = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
    started = true;
    on_io = ctx.executor.running_in_this_thread();
    return std::string("done");
  });
  EXPECT_FALSE(started) << "the body ran before its executor did";
  io.run();
  EXPECT_TRUE(started);
  EXPECT_TRUE(on_io);
  EXPECT_EQ(outcome_of(std::move(f)).value(), "done");
}

TEST(Fiber, EscapingExceptionBecomesTheFuturesError) {
  boost::asio::io_context io;
  std::atomic<bool> unwound{false};
  future<int> f = tulk::spawn(io.get_executor(), [&](fiber_ctx&) -> int {
    unwind_mark m{&unwound};
    throw std::runtime_error("body failed");
  });
  io.run();
  EXPECT_TRUE(unwound);
  likely<int> r = outcome_of(std::move(f));
  ASSERT_TRUE(r.has_exception());
  try {
    r.value();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
}

enum class when { before_await, during_await };
enum class what { value, error_code, exception };

struct await_case {
  when timing;
  what outcome;
  bool with_ec;
  // Expected: the value returned, the code stored, or what is thrown.
  int want_value;
  bool want_code;
  const char* want_throw;  // "system_error", "logic_error" or null
};

TEST(Fiber, AwaitDeliversEachOutcomeAsTheYieldAsks) {
  const await_case cases[] = {
      {when::before_await, what::value, false, 5, false, nullptr},
      {when::during_await, what::value, false, 5, false, nullptr},
      {when::during_await, what::value, true, 5, false, nullptr},
      {when::before_await, what::error_code, false, 0, false, "system_error"},
      {when::during_await, what::error_code, false, 0, false, "system_error"},
      {when::during_await, what::error_code, true, 0, true, nullptr},
      {when::before_await, what::error_code, true, 0, true, nullptr},
      {when::before_await, what::exception, false, 0, false, "logic_error"},
      {when::during_await, what::exception, true, 0, false, "logic_error"},
  };
  for (const await_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "timing " << int(c.timing) << " outcome " << int(c.outcome)
                                    << " ec " << c.with_ec);
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    promise<int> p;
    future<int> pf = p.get_future();
    auto fulfil = [c](promise<int>&& q) {
      if (c.outcome == what::value)
        std::move(q).set(5);
      else if (c.outcome == what::error_code)
        std::move(q).set_error(std::error_code(EPIPE, std::generic_category()));
      else
        std::move(q).set_error(std::make_exception_ptr(std::logic_error("inner")));
    };
    if (c.timing == when::before_await) fulfil(std::move(p));

    int got = -1;
    std::error_code ec(1, std::generic_category());  // must be overwritten
    std::string thrown;
    future<int> ff = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
      if (c.timing == when::during_await)
        boost::asio::post(pool, [&, q = std::move(p)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          fulfil(std::move(q));
        });
      try {
        got = tulk::fiber<int>(ctx.executor, std::move(pf)).async_wait(c.with_ec ? yield(ctx, &ec) : yield(ctx));
      } catch (const std::system_error& e) {
        thrown = "system_error";
        EXPECT_EQ(e.code(), std::error_code(EPIPE, std::generic_category()));
      } catch (const std::logic_error&) {
        thrown = "logic_error";
      }
      return 0;
    });
    io.run();
    pool.join();
    EXPECT_TRUE(outcome_of(std::move(ff)).has_value());
    EXPECT_EQ(thrown, c.want_throw ? c.want_throw : "");
    if (!c.want_throw) {
      EXPECT_EQ(got, c.want_value);
    }
    if (c.with_ec && !c.want_throw) {
      EXPECT_EQ(ec, c.want_code ? std::error_code(EPIPE, std::generic_category()) : std::error_code());
    }
  }
}

TEST(Fiber, AwaitMovesTheFiberToTheAwaitsExecutor) {
  boost::asio::io_context home, other;
  boost::asio::thread_pool pool(2);
  auto other_guard = boost::asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });

  auto ready = [](int v) {
    promise<int> p;
    future<int> f = p.get_future();
    std::move(p).set(v);
    return f;
  };
  bool on_pool = false, on_other = false, back_home = false;
  int sum = 0;
  future<int> f = tulk::spawn(home.get_executor(), [&](fiber_ctx& ctx) {
    sum += tulk::fiber(pool.get_executor(), ready(1)).async_wait(yield(ctx));
    on_pool = pool.get_executor().running_in_this_thread();
    sum += tulk::fiber(other.get_executor(), ready(2)).async_wait(yield(ctx));
    on_other = other.get_executor().running_in_this_thread();
    tulk::fiber_PRIV::change_executor(ctx.c, ctx.executor);
    back_home = ctx.executor.running_in_this_thread();
    return sum;
  });
  // The fiber's own continuation keeps home running while it is away.
  std::optional<likely<int>> result;
  std::move(f).async_wait(home.get_executor(), [&](likely<int>&& r) { result.emplace(std::move(r)); });
  home.run();
  other_guard.reset();
  other_thread.join();
  pool.join();
  EXPECT_TRUE(on_pool);
  EXPECT_TRUE(on_other);
  EXPECT_TRUE(back_home);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value(), 3);
}

TEST(Fiber, FiberAwaitsAnotherFiber) {
  boost::asio::io_context io;
  future<int> outer = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
    future<int> inner = tulk::spawn(io.get_executor(), [](fiber_ctx&) { return 20; });
    return 1 + tulk::fiber<int>(io.get_executor(), std::move(inner)).async_wait(yield(ctx));
  });
  io.run();
  EXPECT_EQ(outcome_of(std::move(outer)).value(), 21);
}

TEST(Fiber, FiberWhoseWakeUpCanNeverComeIsUnwound) {
  // The awaited continuation belongs to a context that is shut down: while
  // it waits for its result, or with the result already posted to it.
  for (bool result_posted : {false, true}) {
    SCOPED_TRACE(result_posted ? "result posted to the dead context" : "continuation parked");
    boost::asio::io_context home;
    std::optional<boost::asio::io_context> doomed(std::in_place);
    std::atomic<bool> unwound{false}, resumed{false};
    promise<int> p;
    future<int> pf = p.get_future();
    if (result_posted) std::move(p).set(1);
    future<int> f = tulk::spawn(home.get_executor(), [&](fiber_ctx& ctx) {
      unwind_mark m{&unwound};
      tulk::fiber<int>(doomed->get_executor(), std::move(pf)).async_wait(yield(ctx));
      resumed = true;
      return 0;
    });
    home.run();
    EXPECT_FALSE(unwound);
    doomed.reset();
    if (!result_posted) {
      boost::asio::thread_pool pool(1);
      boost::asio::post(pool, [q = std::move(p)]() mutable { std::move(q).set(1); });
      pool.join();
    }
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(resumed);
    likely<int> r = outcome_of(std::move(f));
    EXPECT_THROW(r.value(), tulk::broken_promise);
  }
}

TEST(Fiber, FiberThatNeverReachesItsExecutorIsUnwound) {
  std::optional<boost::asio::io_context> never_run(std::in_place);
  bool body_ran = false;
  future<int> f = tulk::spawn(never_run->get_executor(), [&](fiber_ctx&) {
    body_ran = true;
    return 1;
  });
  never_run.reset();
  EXPECT_FALSE(body_ran);
  EXPECT_THROW(outcome_of(std::move(f)).value(), tulk::broken_promise);
}

}  // namespace
