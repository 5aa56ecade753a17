// io_keep_awake: while a guard lives the context's thread keeps polling and
// still serves its timers and handlers; the polling ends with the guard or
// at its limit, so the context runs out of work and run() returns.
#include "fix/io-keep-awake.hh"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;

TEST(IoKeepAwake, ATimerFiresWhileItSpinsAndTheSpinningEndsWithTheGuard) {
  boost::asio::io_context io;
  std::optional<tulk::io_keep_awake> awake;
  boost::asio::steady_timer timer(io);
  int posted = 0;
  bool fired = false;
  boost::asio::post(io, [&] {
    awake.emplace(io.get_executor(), 1h);
    boost::asio::post(io, [&] { ++posted; });
    timer.expires_after(5ms);
    timer.async_wait([&](const boost::system::error_code& ec) {
      fired = !ec;
      awake.reset();
    });
  });
  io.run();
  EXPECT_TRUE(fired);
  EXPECT_EQ(posted, 1);
}

TEST(IoKeepAwake, TheLimitEndsTheSpinningWhileTheGuardLives) {
  boost::asio::io_context io;
  std::optional<tulk::io_keep_awake> awake;
  boost::asio::post(io, [&] { awake.emplace(io.get_executor(), 1ms); });
  io.run();
  EXPECT_TRUE(awake.has_value());
}

}  // namespace
