// Many fibers await many futures fulfilled on a busy pool while they hop
// between executors: no hang, no lost wake-up, no double resume.
#include "corelib/fiber.hh"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using tulk::fiber_ctx;
using tulk::future;
using tulk::likely;
using tulk::promise;
using tulk::yield;

constexpr int kFibers = 100;
constexpr int kAwaitsPerFiber = 1000;  // 100000 awaits in all
constexpr int kTotal = kFibers * kAwaitsPerFiber;
constexpr int kHomes = 3;
constexpr int kPoolThreads = 16;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kWatchdog = std::chrono::seconds(600);
#else
constexpr auto kWatchdog = std::chrono::seconds(60);
#endif

struct rig {
  std::array<boost::asio::io_context, kHomes> homes;
  boost::asio::thread_pool pool{kPoolThreads};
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
      boost::asio::post(r.pool, [p = std::move(p), v, spin = (v * 37) % 500]() mutable {
        for (int k = 0; k < spin; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
        std::move(p).set(v);
      });
      break;
  }
}

int fiber_body(rig& r, int id, fiber_ctx& ctx) {
  for (int i = 0; i < kAwaitsPerFiber; ++i) {
    const int v = id * kAwaitsPerFiber + i;
    promise<int> p;
    future<int> f = p.get_future();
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
    if (got >= 0 && got < kTotal) r.seen[got].fetch_add(1);
    ++r.returned;
    if (i % 100 == 99) tulk::fiber_PRIV::change_executor(ctx.c, ctx.executor);
  }
  return id;
}

TEST(FiberStress, HundredThousandAwaitsAcrossExecutors) {
  rig r;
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
  guards.clear();
  for (auto& t : threads) t.join();
  r.pool.join();

  EXPECT_EQ(finished_ok.load(), kFibers);
  EXPECT_EQ(r.returned.load(), kTotal);
  EXPECT_EQ(r.wrong_value.load(), 0);
  EXPECT_EQ(r.wrong_thread.load(), 0);
  EXPECT_GT(r.already_set.load(), 0);
  int not_once = 0;
  for (auto& s : r.seen) not_once += s.load() != 1;
  EXPECT_EQ(not_once, 0) << "awaits that returned other than exactly once";
}

}  // namespace
