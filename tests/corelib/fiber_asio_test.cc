// Asio operations awaited in fibers with the yield token.
#include "corelib/fiber.hh"

#include "testutil/future-outcome.hh"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace {

using boost::asio::ip::tcp;
using tulk::fiber_ctx;
using tulk::future;
using tulk::likely;
using tulk::yield;
using tulk_test::outcome_of;

// Runs io for at most a few seconds, so that a lost wake-up fails the test
// instead of hanging it.
void run_bounded(boost::asio::io_context& io) {
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "io_context still had work after 10 s";
}

TEST(FiberAsio, TimerExpiresIntoTheFiber) {
  boost::asio::io_context io;
  future<long> f = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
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
      boost::asio::steady_timer t(io, std::chrono::seconds(30));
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
  tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint ep = acc.local_endpoint();

  future<std::string> server = tulk::spawn(io.get_executor(), [&](fiber_ctx& ctx) {
    tcp::socket s = acc.async_accept(yield(ctx));
    std::string buf(5, '\0');
    std::size_t n = boost::asio::async_read(s, boost::asio::buffer(buf), yield(ctx));
    buf.resize(n);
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
      thrown = e.code() == std::errc::connection_refused ? "refused" : e.what();
    }
    return 0;
  });
  run_bounded(io);
  EXPECT_TRUE(outcome_of(std::move(f)).has_value());
  EXPECT_TRUE(ec == std::errc::connection_refused) << ec.message();
  EXPECT_EQ(thrown, "refused");
}

}  // namespace
