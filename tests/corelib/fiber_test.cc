/*
 * Starts fibers with tulk::spawn on Asio executors and checks, through the future that spawn
 * returns, how each one ended. Inside a fiber, a tulk future is awaited by joining it to an
 * executor with tulk::fiber, and an Asio operation by passing yield(ctx) as its completion token;
 * either way the body reads like blocking code. Most tests drive an io_context on the test's own
 * thread, so a fiber there moves on only during run(), and outcome_of reads its future afterwards.
 * The stress test at the end uses several threads and a shared rig of counters instead.
 */
#include "corelib/fiber.hh"

#include "testutil/debug-lines.hh"
#include "testutil/future-outcome.hh"
#include "testutil/stderr-capture.hh"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using tulk::fiber_ctx;
using tulk::future;
using tulk::likely;
using tulk::promise;
using tulk::yield;
using tulk_test::outcome_of;

// Sets a flag when destroyed: shows that a fiber's stack was unwound.
struct unwind_mark {
  // Points to a flag in the test, which must outlive the fiber's stack. It is atomic because the
  // unwinding may happen on a pool thread while the test reads it on its own.
  std::atomic<bool>* flag;
  ~unwind_mark() { *flag = true; }
};

// Calls spawn from a handler that already runs on io. The body sets ran before spawn returns, so
// the copy taken right after the call is true; had the body only been queued, the copy would still
// be false.
TEST(Fiber, SpawnedOnItsOwnThreadRunsAtOnce) {
  ASSERT_TRUE(tulk_test::debug_lines_on);  // "no thread switch" is a debug line
  boost::asio::io_context io;
  bool body_done_inside_spawn = false;
  // The future is created inside the handler but read after run(), so it needs a place outside
  // that can start empty.
  std::optional<future<int>> f;
  // Capturing starts before the handler runs, so that the debug line written during spawn falls
  // inside it.
  tulk_test::stderr_capture capture;
  boost::asio::post(io, [&] {
    bool ran = false;
    f.emplace(tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
      ran = ctx.get_executor().running_in_this_thread();
      return 7;
    }));
    body_done_inside_spawn = ran;
  });
  io.run();
  std::string err = capture.take();
  EXPECT_TRUE(body_done_inside_spawn);
  EXPECT_NE(err.find("no thread switch"), std::string::npos);
  EXPECT_EQ(outcome_of(std::move(*f)).value(), 7);
}

// No thread runs io when spawn is called, so the body can only be queued. It starts and finishes
// within io.run(), which returns once that work is used up.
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

// The exception must not leave io.run(): it unwinds the fiber's stack, which sets the mark, and is
// then kept in the future. Rethrowing it through value() shows that both type and message survive.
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

// Whether the promise is fulfilled before the fiber is even spawned, or from a pool thread after
// the body has started.
enum class when { before_await, during_await };
enum class what { value, error_code, exception };

// One row of the table below: how the promise is fulfilled, whether the yield carries an
// error-code pointer, and what the fiber should then see.
struct await_case {
  when timing;
  what outcome;
  bool with_ec;
  // Expected: the value returned, the code stored, or what is thrown.
  int want_value;
  // Looked at only when with_ec is set and nothing is to be thrown; false then means that ec must
  // end up cleared.
  bool want_code;
  // When this is set, the checks of got and ec are skipped, because a throwing await returns no
  // value.
  const char* want_throw;  // "system_error", "logic_error" or null
};

// An error code is thrown as system_error unless the yield has a pointer to store it in. An
// exception is thrown in either case, as the last row shows: it has a pointer and still expects
// logic_error.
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
    // Each row needs a fresh pair, since an io_context that ran out of work stays stopped and a
    // joined pool is finished.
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
    // In the row that delivers a value with a pointer, the await has to clear this code; starting
    // from an empty one would hide an await that leaves ec alone.
    std::error_code ec(1, std::generic_category());  // must be overwritten
    std::string thrown;
    future<int> ff = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
      // The promise moves into the pool job, whose short sleep gives the fiber time to suspend
      // before the result arrives. The job uses fulfil by reference, which holds because
      // pool.join() comes before the end of the row.
      if (c.timing == when::during_await)
        boost::asio::post(pool, [&, q = std::move(p)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          fulfil(std::move(q));
        });
      try {
        // If this throws, got stays -1. If an error code goes into ec instead, the await still
        // returns an int, and the table expects 0.
        got = tulk::fiber<int>(ctx.executor, std::move(pf)).async_wait(c.with_ec ? yield(ctx, &ec) : yield(ctx));
      } catch (const std::system_error& e) {
        thrown = "system_error";
        EXPECT_EQ(e.code(), std::error_code(EPIPE, std::generic_category()));
      } catch (const std::logic_error&) {
        thrown = "logic_error";
      }
      return 0;
    });
    // In the during_await rows the pending await has to count as work on io; otherwise run() could
    // return while the pool job still sleeps.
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

// Awaits two futures that are ready beforehand, so any change of thread comes from the executor
// given to the await and not from where the result was set. The values 1 and 2 add up to 3.
TEST(Fiber, AwaitMovesTheFiberToTheAwaitsExecutor) {
  boost::asio::io_context home, other;
  boost::asio::thread_pool pool(2);
  // Keeps other.run() from returning for lack of work before the fiber gets there.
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
    // An await leaves the fiber on the await's executor, so going home takes an explicit step;
    // this one needs no future.
    tulk::fiber_PRIV::change_executor(ctx.c, ctx.executor);
    back_home = ctx.executor.running_in_this_thread();
    return sum;
  });
  // The fiber's own continuation keeps home running while it is away.
  std::optional<likely<int>> result;
  std::move(f).async_wait(home.get_executor(), [&](likely<int>&& r) { result.emplace(std::move(r)); });
  home.run();
  // The fiber has finished with other by now. The guard must go before the join, or other.run()
  // would never return.
  other_guard.reset();
  other_thread.join();
  pool.join();
  EXPECT_TRUE(on_pool);
  EXPECT_TRUE(on_other);
  EXPECT_TRUE(back_home);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value(), 3);
}

// One thread runs both fibers, so the outer one must not block it while waiting for the inner
// result. The inner 20 plus 1 gives 21.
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
    // Optional, so that the context can be destroyed in the middle of the test while the fiber is
    // suspended.
    std::optional<boost::asio::io_context> doomed(std::in_place);
    std::atomic<bool> unwound{false}, resumed{false};
    promise<int> p;
    future<int> pf = p.get_future();
    // With the result already there, the await can hand the wake-up to doomed at once, where it
    // stays queued because nobody runs that context.
    if (result_posted) std::move(p).set(1);
    future<int> f = tulk::spawn(home.get_executor(), [&](fiber_ctx& ctx) {
      unwind_mark m{&unwound};
      tulk::fiber<int>(doomed->get_executor(), std::move(pf)).async_wait(yield(ctx));
      resumed = true;
      return 0;
    });
    // Runs the body up to the await. The wake-up belongs to doomed, so home has no work left and
    // run() returns with the fiber suspended but still alive.
    home.run();
    EXPECT_FALSE(unwound);
    doomed.reset();
    if (!result_posted) {
      boost::asio::thread_pool pool(1);
      boost::asio::post(pool, [q = std::move(p)]() mutable { std::move(q).set(1); });
      // The join waits for the job that sets the value, so the checks below see its effects.
      pool.join();
    }
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(resumed);
    likely<int> r = outcome_of(std::move(f));
    // The body never reached its return, so the future holds no value and reports a broken
    // promise.
    EXPECT_THROW(r.value(), tulk::broken_promise);
  }
}

// The start of the fiber is still queued when its context is destroyed. The body is dropped
// without running, and the future must say so instead of staying pending.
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

// ---- Asio operations awaited with the yield token.

// Runs io for at most a few seconds, so that a lost wake-up fails the test
// instead of hanging it.
void run_bounded(boost::asio::io_context& io) {
  // run_for returns early when the work runs out, which leaves the context stopped. If the time is
  // up with work still pending, stopped() is false.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "io_context still had work after 10 s";
}

TEST(FiberAsio, TimerExpiresIntoTheFiber) {
  boost::asio::io_context io;
  future<long> f = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
    // The timer lives on the fiber's stack, which is kept while the fiber is suspended, so it
    // stays valid throughout the wait.
    boost::asio::steady_timer t(io, std::chrono::milliseconds(20));
    auto t0 = std::chrono::steady_clock::now();
    t.async_wait(yield(ctx));
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  });
  run_bounded(io);
  EXPECT_GE(outcome_of(std::move(f)).value(), 20);
}

TEST(FiberAsio, CancelledTimerReportsAsTheYieldAsks) {
  for (bool with_ec : {true, false}) {
    SCOPED_TRACE(with_ec ? "with error-code pointer" : "without");
    boost::asio::io_context io;
    std::error_code ec;
    bool threw_aborted = false;
    future<int> f = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
      // Longer than the 10 s limit of run_bounded, so a cancellation that gets lost fails the test
      // instead of passing late.
      boost::asio::steady_timer t(io, std::chrono::seconds(30));
      // Posted before the wait begins, yet it runs after it: the only thread of io is busy with
      // this fiber until async_wait suspends it. The cancel therefore meets a pending wait.
      boost::asio::post(io, [&t] { t.cancel(); });
      try {
        t.async_wait(with_ec ? yield(ctx, &ec) : yield(ctx));
      } catch (const std::system_error& e) {
        threw_aborted = e.code() == std::errc::operation_canceled;
      }
      return 0;
    });
    run_bounded(io);
    EXPECT_TRUE(outcome_of(std::move(f)).has_value());
    if (with_ec) {
      EXPECT_TRUE(ec == std::errc::operation_canceled) << ec.message();
      EXPECT_FALSE(threw_aborted);
    } else {
      EXPECT_TRUE(threw_aborted);
    }
  }
}

TEST(FiberAsio, SocketsConnectAcceptWriteAndRead) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port; local_endpoint() then tells the client which one. The
  // acceptor listens before either fiber starts, so their order does not matter.
  tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint ep = acc.local_endpoint();

  future<std::string> server = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
    tcp::socket s = acc.async_accept(yield(ctx));
    // Sized for exactly "hello": async_read completes once the buffer is full, without waiting for
    // the peer to close.
    std::string buf(5, '\0');
    std::size_t n = boost::asio::async_read(s, boost::asio::buffer(buf), yield(ctx));
    buf.resize(n);
    // The temporary string lives until the end of the full expression. The await returns within
    // it, so the bytes stay valid for the whole write.
    boost::asio::async_write(s, boost::asio::buffer(std::string("pong")), yield(ctx));
    return buf;
  });
  future<std::string> client = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
    tcp::socket s(io);
    s.async_connect(ep, yield(ctx));
    std::size_t sent = boost::asio::async_write(s, boost::asio::buffer(std::string("hello")), yield(ctx));
    EXPECT_EQ(sent, 5u);
    std::string buf(4, '\0');
    std::error_code ec;
    std::size_t n = boost::asio::async_read(s, boost::asio::buffer(buf), yield(ctx, &ec));
    EXPECT_FALSE(ec) << ec.message();
    buf.resize(n);
    // The peer has closed: the next read ends with eof, into ec.
    char more;
    // The server's socket is destroyed when its body returns, which closes the connection. The
    // pointer turns the end of the stream into a code in ec with a count of 0, where a plain yield
    // would throw.
    n = boost::asio::async_read(s, boost::asio::buffer(&more, 1), yield(ctx, &ec));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, static_cast<std::error_code>(boost::system::error_code(boost::asio::error::eof)));
    return buf;
  });
  run_bounded(io);
  EXPECT_EQ(outcome_of(std::move(server)).value(), "hello");
  EXPECT_EQ(outcome_of(std::move(client)).value(), "pong");
}

TEST(FiberAsio, RefusedConnectReportsAsTheYieldAsks) {
  boost::asio::io_context io;
  tcp::endpoint closed;
  {
    // Binding to port 0 and closing again yields a port number on which nobody listens, so that a
    // connect to it is refused.
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    closed = probe.local_endpoint();
  }  // nothing listens there any more
  std::error_code ec;
  std::string thrown;
  future<int> f = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
    tcp::socket a(io);
    a.async_connect(closed, yield(ctx, &ec));
    tcp::socket b(io);
    try {
      b.async_connect(closed, yield(ctx));
    } catch (const std::system_error& e) {
      // Any other error puts its own text into thrown, so a failed comparison shows what really
      // happened.
      thrown = e.code() == std::errc::connection_refused ? "refused" : e.what();
    }
    return 0;
  });
  run_bounded(io);
  EXPECT_TRUE(outcome_of(std::move(f)).has_value());
  EXPECT_TRUE(ec == std::errc::connection_refused) << ec.message();
  EXPECT_EQ(thrown, "refused");
}

// ---- Stress: many fibers await many futures fulfilled on a busy pool while
// they hop between executors: no hang, no lost wake-up, no double resume.

constexpr int kFibers = 100;
constexpr int kAwaitsPerFiber = 1000;  // 100000 awaits in all
// Also the number of distinct values sent, 0 to 99999, and so the size of rig::seen.
constexpr int kTotal = kFibers * kAwaitsPerFiber;
constexpr int kHomes = 3;
constexpr int kPoolThreads = 16;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizers slow the run down many times over, hence the longer limit.
constexpr auto kWatchdog = std::chrono::seconds(600);
#else
constexpr auto kWatchdog = std::chrono::seconds(60);
#endif

struct rig {
  std::array<boost::asio::io_context, kHomes> homes;
  boost::asio::thread_pool pool{kPoolThreads};
  // One counter per value. The vector is built at its full size because atomics can be neither
  // copied nor moved.
  std::vector<std::atomic<uint8_t>> seen = std::vector<std::atomic<uint8_t>>(kTotal);
  std::atomic<int> returned{0}, wrong_value{0}, wrong_thread{0}, already_set{0};
};

// Fulfils p with v in one of several ways, so that the result meets the
// waiter in every order.
void fulfil(rig& r, promise<int>&& p, int v, int how) {
  switch (how) {
    case 0:  // on the pool, as soon as a pool thread gets to it
      boost::asio::post(r.pool, [p = std::move(p), v]() mutable { std::move(p).set(v); });
      break;
    case 1:  // right here, before the await starts
      std::move(p).set(v);
      ++r.already_set;
      break;
    default:  // on the pool, after a short, varying delay
      // The spin count is 0 to 499 and depends on v: v = 14 gives 518 % 500 = 18. The fence emits
      // no hardware barrier but keeps the compiler from dropping the empty loop.
      boost::asio::post(r.pool, [p = std::move(p), v, spin = (v * 37) % 500]() mutable {
        for (int k = 0; k < spin; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
        std::move(p).set(v);
      });
      break;
  }
}

// Each round sends a value through a new promise, awaits it on a chosen executor, and records in r
// whether the value and the thread were right. Problems are counted, not asserted, so that the
// fiber runs on to its end.
int fiber_body(rig& r, int id, fiber_ctx& ctx) {
  for (int i = 0; i < kAwaitsPerFiber; ++i) {
    // Unique over all fibers: id 3 and i 5 give 3005. This lets seen tell a lost result from a
    // repeated one.
    const int v = id * kAwaitsPerFiber + i;
    promise<int> p;
    future<int> f = p.get_future();
    // The way of fulfilling repeats every 3 rounds and the executor below every 4, so any 12
    // rounds in a row cover all 12 pairs.
    fulfil(r, std::move(p), v, (i + id) % 3);

    // Resume on one of the io_contexts or on the pool itself.
    const int where = (i * 7 + id) % (kHomes + 1);
    int got;
    bool right_thread;
    if (where == kHomes) {
      got = tulk::fiber(r.pool.get_executor(), std::move(f)).async_wait(yield(ctx));
      right_thread = r.pool.get_executor().running_in_this_thread();
    } else {
      auto ex = r.homes[where].get_executor();
      got = tulk::fiber(ex, std::move(f)).async_wait(yield(ctx));
      right_thread = ex.running_in_this_thread();
    }
    if (got != v) ++r.wrong_value;
    if (!right_thread) ++r.wrong_thread;
    // The range check keeps a wrong value, already counted above, from indexing outside the
    // vector.
    if (got >= 0 && got < kTotal) r.seen[got].fetch_add(1);
    ++r.returned;
    // Goes back to the fiber's own executor after rounds 99, 199 and so on up to 999, so the body
    // also ends there.
    if (i % 100 == 99) tulk::fiber_PRIV::change_executor(ctx.c, ctx.executor);
  }
  return id;
}

TEST(FiberStress, HundredThousandAwaitsAcrossExecutors) {
  rig r;
  // Without these, a home with no work for a moment would let its run() return, and fibers hopping
  // there later would never resume.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (auto& io : r.homes) {
    guards.push_back(boost::asio::make_work_guard(io));
    threads.emplace_back([&io] { io.run(); });
  }

  std::promise<void> all_done;
  std::atomic<int> remaining{kFibers};
  std::atomic<int> finished_ok{0};
  for (int id = 0; id < kFibers; ++id) {
    auto home = r.homes[id % kHomes].get_executor();
    future<int> f = tulk::spawn(home, [&r, id](fiber_ctx& ctx) { return fiber_body(r, id, ctx); });
    // The callbacks all run on homes[0], which has a single thread. finished_ok is raised before
    // remaining drops, so it is complete by the time all_done wakes the test.
    std::move(f).async_wait(r.homes[0].get_executor(), [&, id](likely<int>&& res) {
      if (res.has_value() && res.get() == id) ++finished_ok;
      if (--remaining == 0) all_done.set_value();
    });
  }

  if (all_done.get_future().wait_for(kWatchdog) != std::future_status::ready) {
    std::fprintf(stderr, "stuck: %d of %d awaits returned, %d fibers left\n", r.returned.load(), kTotal,
                 remaining.load());
    std::abort();  // a lost wake-up: the hung fibers cannot be torn down
  }
  // The order matters: dropping the guards lets the run() calls return, then the threads can be
  // joined. Joining the pool last waits for its remaining jobs before the counters are read.
  guards.clear();
  for (auto& t : threads) t.join();
  r.pool.join();

  EXPECT_EQ(finished_ok.load(), kFibers);
  EXPECT_EQ(r.returned.load(), kTotal);
  EXPECT_EQ(r.wrong_value.load(), 0);
  EXPECT_EQ(r.wrong_thread.load(), 0);
  EXPECT_GT(r.already_set.load(), 0);
  int not_once = 0;
  // Adds 1 for each value not seen exactly once: a count of 0 means that it was lost, 2 that an
  // await returned it twice.
  for (auto& s : r.seen) not_once += s.load() != 1;
  EXPECT_EQ(not_once, 0) << "awaits that returned other than exactly once";
}

}  // namespace
