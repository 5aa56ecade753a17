/*
 * Tests a promise/future pair: where a continuation runs, when a result is freed and which error
 * reaches the waiting end. The usual path takes the future from the promise, sets or drops the
 * promise, then reads the outcome through async_wait or outcome_of. Both set and async_wait are
 * called on rvalues and use up their object, so valid() is false afterwards. Lifetime tests hold
 * only a weak_ptr to the payload, so expired() tells whether some state still owns it. The last
 * test instead compares the debug lines of a self-check, which must be switched on.
 */
#include "corelib/future.hh"

#include "testutil/debug-lines.hh"
#include "testutil/future-outcome.hh"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tulk::future;
using tulk::likely;
using tulk::promise;
using tulk_test::outcome_of;

TEST(Future, ContinuationIsPostedNeverRunInline) {
  // Both orders matter because a different call completes the pair in each: async_wait when the
  // result is already there, set when the continuation is already parked.
  for (bool result_first : {true, false}) {
    SCOPED_TRACE(result_first ? "result before async_wait" : "result after async_wait");
    boost::asio::io_context io;
    promise<int> p;
    future<int> f = p.get_future();
    int ran = 0;
    bool on_io = false;
    if (result_first) std::move(p).set(4);
    std::move(f).async_wait(io.get_executor(), [&](likely<int>&& r) {
      // Adding instead of assigning makes a second run visible: the total would be 8, not 4.
      ran += r.value();
      on_io = io.get_executor().running_in_this_thread();
    });
    EXPECT_FALSE(f.valid());
    if (!result_first) std::move(p).set(4);
    // Nothing has driven the io_context yet, so a nonzero count here could only come from a call
    // made inside set or async_wait.
    EXPECT_EQ(ran, 0) << "ran inside the call that completed it";
    io.run();
    EXPECT_EQ(ran, 4);
    EXPECT_TRUE(on_io);
  }
}

TEST(Future, DroppedFutureFreesItsState) {
  for (bool drop_first : {true, false}) {
    SCOPED_TRACE(drop_first ? "future dropped before the result" : "future dropped after the result");
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> watch = payload;
    promise<std::shared_ptr<int>> p;
    std::optional<future<std::shared_ptr<int>>> f(p.get_future());
    if (drop_first) f.reset();
    std::move(p).set(std::move(payload));
    EXPECT_FALSE(p.valid());
    // With the future gone first, set has no reader to keep the value for, so it is freed at once.
    // Otherwise the state holds it until the reset of f below.
    EXPECT_EQ(watch.expired(), drop_first);
    f.reset();
    EXPECT_TRUE(watch.expired()) << "the result outlived both ends";
  }
}

TEST(Future, ContinuationOfAShutDownContextIsDestroyedUncalled) {
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch_payload = payload;
  auto capture = std::make_shared<int>(2);
  std::weak_ptr<int> watch_capture = capture;

  promise<std::shared_ptr<int>> p;
  promise<int> downstream;
  // The future has to be taken before downstream is moved into the continuation, which then is the
  // sole owner of that promise.
  future<int> downstream_f = downstream.get_future();
  bool ran = false;
  {
    std::optional<boost::asio::io_context> io(std::in_place);
    p.get_future().async_wait(io->get_executor(),
                              [&ran, capture = std::move(capture), d = std::move(downstream)](
                                  likely<std::shared_ptr<int>>&&) mutable {
                                ran = true;
                                std::move(d).set(1);
                              });
    // The promise is still unset here, so the context dies while the continuation is parked on it.
    io.reset();
  }
  boost::asio::thread_pool pool(1);
  // The payload is moved all the way into set, leaving no strong reference in the test. The join
  // below ends the task before the checks, so they need no lock.
  boost::asio::post(pool, [p = std::move(p), payload = std::move(payload)]() mutable {
    std::move(p).set(std::move(payload));
  });
  pool.join();

  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch_capture.expired()) << "the continuation was not destroyed";
  EXPECT_TRUE(watch_payload.expired()) << "the state was not freed";
  // The continuation never called set(1), so destroying it drops its promise and the downstream
  // future ends with broken_promise instead of waiting forever.
  likely<int> d = outcome_of(std::move(downstream_f));
  ASSERT_TRUE(d.has_exception());
  EXPECT_THROW(d.value(), tulk::broken_promise);
}

TEST(Future, DroppedPromiseIsBroken) {
  // Declared outside the block so that it outlives the promise, which is destroyed unset at the
  // closing brace.
  future<std::string> f;
  {
    promise<std::string> p;
    f = p.get_future();
  }
  likely<std::string> r = outcome_of(std::move(f));
  ASSERT_TRUE(r.has_exception());
  try {
    r.value();
    FAIL();
  } catch (const tulk::broken_promise& e) {
    EXPECT_STREQ(e.what(), "broken promise");
  }
}

TEST(Future, SecondGetFutureIsRefused) {
  promise<int> p;
  future<int> f = p.get_future();
  try {
    (void)p.get_future();
    FAIL();
  } catch (const tulk::already_retrieved& e) {
    EXPECT_STREQ(e.what(), "already retrieved");
  }
  // The refused second call must leave the pair usable: the first future still receives the value.
  std::move(p).set(1);
  EXPECT_EQ(outcome_of(std::move(f)).value(), 1);
}

TEST(Future, ErrorsTravelUnchanged) {
  promise<int> by_code;
  future<int> f1 = by_code.get_future();
  std::move(by_code).set_error(std::error_code(EPIPE, std::generic_category()));
  EXPECT_EQ(outcome_of(std::move(f1)).error(), std::error_code(EPIPE, std::generic_category()));

  promise<int> by_exc;
  future<int> f2 = by_exc.get_future();
  std::move(by_exc).set_error(std::make_exception_ptr(std::out_of_range("far")));
  EXPECT_THROW(outcome_of(std::move(f2)).value(), std::out_of_range);

  likely<std::string> upstream(std::make_exception_ptr(std::logic_error("up")));
  promise<int> by_mix;
  future<int> f3 = by_mix.get_future();
  // error_part() takes the error out of a likely<std::string> so that it can fail a promise<int>;
  // the value types need not match.
  std::move(by_mix).set_error(upstream.error_part());
  EXPECT_THROW(outcome_of(std::move(f3)).value(), std::logic_error);
}

TEST(Future, ParkedContinuationKeepsTheRunLoopBusy) {
  boost::asio::io_context io;
  promise<int> p;
  bool ran = false;
  p.get_future().async_wait(io.get_executor(), [&](likely<int>&& r) { ran = r.value() == 9; });
  std::thread producer([p = std::move(p)]() mutable {
    // The pause lets io.run() start while nothing is posted yet. Unless the parked continuation
    // counted as outstanding work, run() would return at once and ran would stay false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::move(p).set(9);
  });
  io.run();  // returns only once the continuation has run
  producer.join();
  EXPECT_TRUE(ran);
}

TEST(Future, EveryContinuationRunsOnceUnderRaces) {
  // Producers on a pool race the waiter installing continuations.
  constexpr int kPairs = 20000;
  boost::asio::io_context io;
  boost::asio::thread_pool pool(8);
  std::vector<int> runs(kPairs, 0);
  for (int i = 0; i < kPairs; ++i) {
    promise<int> p;
    future<int> f = p.get_future();
    // The task owns the promise, and mutable is needed because set consumes the captured object.
    boost::asio::post(pool, [p = std::move(p), i]() mutable { std::move(p).set(i); });
    // The comparison adds 1 only for the right value, so a lost or wrong result leaves 0 and a
    // repeated one gives 2. These continuations run on the thread inside io.run(), so the vector
    // needs no lock.
    std::move(f).async_wait(io.get_executor(), [&runs, i](likely<int>&& r) { runs[i] += r.value() == i; });
  }
  io.run();
  pool.join();
  for (int i = 0; i < kPairs; ++i) ASSERT_EQ(runs[i], 1) << "pair " << i;
}

TEST(PromiseSelfCheck, NineChainsEndAsDocumented) {
  // The self-check reports through debug lines.
  ASSERT_TRUE(tulk_test::debug_lines_on);
  std::chrono::steady_clock::duration took{};
  std::vector<std::string> got = tulk_test::capture_debug([&] {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tulk_test::chk_promise(), 0);
    took = std::chrono::steady_clock::now() - t0;
  });

  const std::string einval = std::generic_category().message(EINVAL);
  // The bound of got.size() keeps the range valid when fewer than nine lines were captured; the
  // comparison then fails normally.
  std::vector<std::string> tries(got.begin(), got.begin() + std::min<size_t>(9, got.size()));
  EXPECT_EQ(tries, (std::vector<std::string>{"try -1,-1", "try -1,0", "try -1,1", "try 0,-1", "try 0,0",
                                             "try 0,1", "try 1,-1", "try 1,0", "try 1,1"}));
  // Endings are counted by text, not compared by position, so the chains may finish in any order.
  std::map<std::string, int> ends;
  for (size_t k = 9; k < got.size(); ++k) ++ends[got[k]];
  // The nine endings split 4 + 4 + 1. A first number of -1 or 0 settles three chains each, the
  // pairs 1,-1 and 1,0 add one more to each error, and only 1,1 succeeds.
  EXPECT_EQ(ends, (std::map<std::string, int>{{"   exception: negative", 4},
                                              {"   exception: " + einval, 4},
                                              {"  prom_ser: 1+1=11", 1}}));
  // The 1,x chains await two 100 ms steps one after the other.
  EXPECT_GE(took, std::chrono::milliseconds(200));
}

}  // namespace
