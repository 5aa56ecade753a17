// run_on_pool: the job runs on the pool, its value or exception and the job
// itself come back to the home executor, and a dead home drops both.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "testutil/tls-loopback.hh"
#include "vovoro/pool-job.hh"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Notes the thread on which it is destroyed.
struct destroyed_on {
  // Sits inside a job's captures to show where the job ends. Moving hands the pointer on, so the
  // emptied copies left behind on the way note nothing and the last holder writes the id.
  explicit destroyed_on(std::thread::id& where) : where(&where) {}
  destroyed_on(destroyed_on&& o) noexcept : where(std::exchange(o.where, nullptr)) {}
  ~destroyed_on() {
    if (where) *where = std::this_thread::get_id();
  }
  std::thread::id* where;
};

// Runs the home executor on the calling thread until the result arrives. After five seconds it
// gives up and returns an empty optional, which the callers' ASSERT turns into a failure.
template <class T>
std::optional<tulk::likely<T>> outcome(asio::io_context& io, tulk::future<T>&& f) {
  std::optional<tulk::likely<T>> got;
  std::move(f).async_wait(io.get_executor(), [&got](tulk::likely<T>&& r) { got.emplace(std::move(r)); });
  tulk_test::run_until(io, [&] { return got.has_value(); }, 5s);
  return got;
}

TEST(RunOnPool, ValueComesHomeAndTheJobIsDestroyedThere) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::thread::id ran, destroyed;
  auto got = outcome(io, tulk::run_on_pool(pool, io.get_executor(), [&ran, d = destroyed_on(destroyed)] {
                       ran = std::this_thread::get_id();
                       return std::string("done");
                     }));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(got->get(), "done");
  // This thread drives io, so the two checks together show that the job ran elsewhere and was
  // brought back here to be destroyed.
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(destroyed, std::this_thread::get_id());
}

TEST(RunOnPool, ExceptionComesHome) {
  asio::io_context io;
  asio::thread_pool pool(1);
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto got = outcome(io, tulk::run_on_pool(pool, io.get_executor(), []() -> int { throw std::runtime_error("bad"); }));
  ASSERT_TRUE(got && got->has_exception());
  try {
    std::rethrow_exception(got->exception());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad");
  }
}

TEST(RunOnPool, ADeadHomeDropsResultAndJobOnThePool) {
  asio::thread_pool pool(1);
  // Holds the job back until its home is gone; otherwise it could finish while io still exists.
  std::atomic<bool> go{false};
  std::thread::id destroyed;
  {
    asio::io_context io;
    auto f = tulk::run_on_pool(pool, io.get_executor(), [&go, d = destroyed_on(destroyed)] {
      while (!go) std::this_thread::sleep_for(1ms);
      return 1;
    });
    // The wait is registered, but io is never run and dies at the end of this block, so the
    // callback must not fire.
    std::move(f).async_wait(io.get_executor(), [](tulk::likely<int>&&) { ADD_FAILURE() << "ran on a dead home"; });
  }
  go = true;
  // Joining waits for the job to end, after which the id can be read without a race.
  pool.join();
  // A default id would mean the job was not destroyed at all; the next check rules out this
  // thread, which leaves the pool's.
  EXPECT_NE(destroyed, std::thread::id());
  EXPECT_NE(destroyed, std::this_thread::get_id());
}

}  // namespace
