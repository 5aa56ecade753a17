#include "corelib/stop-signal.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the levels the watcher reports.
class StopSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sig.on_stop = [this](unsigned level) {
      std::lock_guard lock(mu);
      levels.push_back(level);
      cv.notify_all();
    };
    sig.start();
  }

  // The levels once n have come, or what came within the time limit.
  std::vector<unsigned> wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return levels.size() >= n; });
    return levels;
  }

  tulk::stop_signal sig;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<unsigned> levels;
};

TEST_F(StopSignalTest, InterruptThenQuickInterruptForces) {
  std::raise(SIGINT);
  EXPECT_EQ(wait_for(1), std::vector<unsigned>{1});
  EXPECT_EQ(sig.level(), 1u);
  std::raise(SIGINT);
  EXPECT_EQ(wait_for(2), (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(sig.level(), 2u);
  // The watcher waits no more: its thread ends by itself, and a further
  // signal is caught and ignored rather than killing the process.
  sig.join();
  std::raise(SIGINT);
  std::raise(SIGTERM);
  EXPECT_EQ(wait_for(3, 200ms), (std::vector<unsigned>{1, 2}));
}

TEST_F(StopSignalTest, TerminateForcesAtOnce) {
  std::raise(SIGTERM);
  EXPECT_EQ(wait_for(1), std::vector<unsigned>{2});
  EXPECT_EQ(sig.level(), 2u);
  sig.join();
}

TEST_F(StopSignalTest, InterruptsTwoSecondsApartOnlyRestartTheWindow) {
  std::raise(SIGINT);
  ASSERT_EQ(wait_for(1), std::vector<unsigned>{1});
  std::this_thread::sleep_for(2100ms);
  std::raise(SIGINT);
  EXPECT_EQ(wait_for(2, 300ms), std::vector<unsigned>{1});
  EXPECT_EQ(sig.level(), 1u);
  // The window restarted with the second one.
  std::raise(SIGINT);
  EXPECT_EQ(wait_for(2), (std::vector<unsigned>{1, 2}));
}

TEST_F(StopSignalTest, StopEndsTheWatcherWithoutASignal) {
  sig.stop();
  sig.join();
  EXPECT_EQ(sig.level(), 0u);
  EXPECT_TRUE(wait_for(1, 50ms).empty());
}

}  // namespace
