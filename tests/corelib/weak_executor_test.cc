#include "corelib/weak-executor.hh"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

using io_ex = boost::asio::io_context::executor_type;

TEST(WeakExecutor, SubmitsWhileTheContextLives) {
  boost::asio::io_context io;
  auto wex = std::make_unique<tulk::weak_executor<io_ex>>(io.get_executor());
  EXPECT_TRUE(wex->alive());
  int posted = 0, dispatched = 0;
  EXPECT_TRUE(wex->post([&] { ++posted; }));
  EXPECT_EQ(posted, 0) << "post ran inside the call";
  // dispatch from the context's own thread runs at once.
  EXPECT_TRUE(wex->post([&] {
    EXPECT_TRUE(wex->dispatch([&] { ++dispatched; }));
    EXPECT_EQ(dispatched, 1);
    wex.reset();  // its outstanding work would keep run() going
  }));
  io.run();
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(dispatched, 1);
}

TEST(WeakExecutor, SubmitsNothingOnceTheContextIsShutDown) {
  std::optional<boost::asio::io_context> io(std::in_place);
  tulk::weak_executor<io_ex> wex(io->get_executor());
  tulk::weak_executor<io_ex> copy(wex);
  io.reset();  // shutdown, then the context object is gone
  EXPECT_FALSE(wex.alive());
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  auto fn = [capture] { ++*capture; };
  EXPECT_FALSE(wex.post(fn));
  EXPECT_FALSE(copy.dispatch(fn));
  EXPECT_EQ(*capture, 0);
  EXPECT_EQ(watch.use_count(), 2) << "a refused function must be left to its owner";
  // Both weak executors are destroyed after their context object: this
  // must not reach into the freed context.
}

TEST(WeakExecutor, KeepsTheRunLoopBusyUntilDropped) {
  for (bool any : {false, true}) {
    SCOPED_TRACE(any ? "any_io_executor" : "io_context executor");
    boost::asio::io_context io;
    std::atomic<bool> dropped{false};
    std::thread holder;
    if (any) {
      auto wex = std::make_unique<tulk::weak_executor<boost::asio::any_io_executor>>(
          boost::asio::any_io_executor(io.get_executor()));
      holder = std::thread([&, w = std::move(wex)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dropped = true;
        w.reset();
      });
    } else {
      auto wex = std::make_unique<tulk::weak_executor<io_ex>>(io.get_executor());
      holder = std::thread([&, w = std::move(wex)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dropped = true;
        w.reset();
      });
    }
    io.run();  // no handler at all: only the weak executor's work keeps it
    EXPECT_TRUE(dropped);
    holder.join();
  }
}

TEST(WeakExecutor, ShutdownRacesWithSubmissions) {
  // Pools shut down while other threads keep posting through weak
  // executors: every function either runs or is refused, never both.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ran{0}, refused{0}, accepted{0};
    std::optional<boost::asio::thread_pool> pool(std::in_place, 2);
    tulk::weak_executor<boost::asio::thread_pool::executor_type> wex(pool->get_executor());
    std::atomic<bool> go{true};
    std::thread poster([&] {
      while (go) {
        if (wex.post([&] { ++ran; }))
          ++accepted;
        else
          ++refused;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    pool->stop();
    pool.reset();
    go = false;
    poster.join();
    EXPECT_LE(ran.load(), accepted.load());
    EXPECT_FALSE(wex.post([] {}));
  }
}

}  // namespace
