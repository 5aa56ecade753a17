/*
 * Exercises an acceptor that can listen on several addresses at once, using real loopback sockets.
 * The into helpers turn callbacks into records; a test starts an operation, then drives the
 * io_context with run_until until the record is filled. The fixture chains these steps: listen
 * binds the addresses, connect opens a client, and expect_accepts matches the accepted socket to
 * that client. Records are captured by reference, so they must outlive the operation that fills
 * them.
 */
#include "corelib/acceptor.hh"

#include "testutil/tls-loopback.hh"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace cbw = tulk::cb_wrapper_PRIV;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using tulk::Acceptor;
using tulk_test::run_until;

// An empty ec means the callback has not run yet, while a set ec holding no error means success.
// The socket is optional because tcp::socket has no default constructor.
struct accept_rec {
  std::optional<error_code> ec;
  std::optional<tcp::socket> sock;
};

std::unique_ptr<Acceptor::AccOp> into(accept_rec& r) {
  return cbw::make<Acceptor::AccOp>([&r](const error_code& ec, tcp::socket&& s) {
    r.ec = ec;
    // The socket is stored on failure too, so tests can check that a failed accept hands over a
    // closed one.
    r.sock.emplace(std::move(s));
  });
}

std::unique_ptr<Acceptor::AsyncOp> into(std::optional<error_code>& r) {
  return cbw::make<Acceptor::AsyncOp>([&r](const error_code& ec) { r = ec; });
}

// A port that was free a moment ago, on every loopback address.
std::uint16_t free_port(asio::io_context& io) {
  // Port 0 lets the system choose. The acceptor closes on return, which releases the number so
  // that a test can bind it on several addresses.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool has_ipv6_loopback(asio::io_context& io) {
  error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v6(), ec);
  // The error_code overloads turn a machine without IPv6 into a false result instead of an
  // exception; bind is tried only once open has worked.
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

class AcceptorTest : public ::testing::Test {
 protected:
  asio::io_context io;

  error_code listen(Acceptor& acc, std::vector<std::pair<std::string, std::uint16_t>> addrs) {
    for (auto& a : addrs) acc.addresses.push_back(a);
    std::optional<error_code> done;
    // Completion must come through the io_context, so the record has to be still empty when
    // do_listen returns.
    acc.do_listen(into(done));
    EXPECT_FALSE(done) << "completed inside the call";
    run_until(io, [&] { return done.has_value(); });
    // A callback that never ran is reported as timed_out, which keeps it apart from success.
    return done.value_or(error_code(asio::error::timed_out));
  }

  // Connects a client to ep and returns its socket once connected.
  tcp::socket connect(const tcp::endpoint& ep) {
    tcp::socket s(io);
    std::optional<error_code> done;
    // This completes without a pending accept, because the system finishes the handshake for a
    // listening socket by itself.
    s.async_connect(ep, [&](const error_code& ec) { done = ec; });
    run_until(io, [&] { return done.has_value(); });
    EXPECT_FALSE(done.value_or(asio::error::timed_out));
    return s;
  }

  // The next socket handed out, which must come from client.
  void expect_accepts(Acceptor& acc, const tcp::socket& client) {
    accept_rec r;
    acc.do_accept(into(r));
    ASSERT_TRUE(run_until(io, [&] { return r.ec.has_value(); }));
    ASSERT_FALSE(*r.ec) << r.ec->message();
    // The client's own address and port identify the connection, so a socket accepted from some
    // other client would not match.
    EXPECT_EQ(r.sock->remote_endpoint(), client.local_endpoint());
  }
};

TEST_F(AcceptorTest, ListensOnEveryAddressOfAName) {
  const std::uint16_t port = free_port(io);
  Acceptor acc(io.get_executor());
  ASSERT_FALSE(listen(acc, {{"localhost", port}}));
  // Every address the name stands for, with the one port.
  tcp::resolver resolver(io);
  // A set ignores the order of the resolver's answers and any duplicates among them.
  std::set<tcp::endpoint> want;
  for (const auto& e : resolver.resolve("localhost", "0")) want.insert(tcp::endpoint(e.endpoint().address(), port));
  const std::vector<tcp::endpoint> got = acc.local_endpoints();
  EXPECT_EQ(std::set<tcp::endpoint>(got.begin(), got.end()), want);
  for (const auto& ep : got) {
    SCOPED_TRACE(ep.address().to_string());
    tcp::socket client = connect(ep);
    expect_accepts(acc, client);
  }
}

TEST_F(AcceptorTest, ListensOnIPv4AndIPv6WithOnePort) {
  if (!has_ipv6_loopback(io)) GTEST_SKIP() << "no ::1 on this machine";
  const std::uint16_t port = free_port(io);
  Acceptor acc(io.get_executor());
  ASSERT_FALSE(listen(acc, {{"127.0.0.1", port}, {"::1", port}}));
  ASSERT_EQ(acc.local_endpoints().size(), 2u);
  // The client tries the second listed address first, so serving must not depend on the order of
  // listening.
  for (const char* host : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    tcp::socket client = connect(tcp::endpoint(asio::ip::make_address(host), port));
    expect_accepts(acc, client);
  }
}

TEST_F(AcceptorTest, ListenOutcomes) {
  // Stays open for the whole test, which keeps its port occupied for each case below.
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t taken = busy.local_endpoint().port();
  // One bound address is enough for success. If none can be bound, a single address reports its
  // own error, while two failing addresses give not_found, as the empty list does.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint16_t>> addrs;
    error_code want;
    std::size_t listening;
  } cases[] = {
      {"empty list", {}, asio::error::not_found, 0},
      {"single address in use", {{"127.0.0.1", taken}}, asio::error::address_in_use, 0},
      {"one of two can be bound", {{"127.0.0.1", taken}, {"127.0.0.1", 0}}, {}, 1},
      {"both in use", {{"127.0.0.1", taken}, {"127.0.0.1", taken}}, asio::error::not_found, 0},
      {"a name whose one address is in use", {{"localhost", taken}}, asio::error::address_in_use, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name case holds only where localhost is one address.
    if (std::string(c.name).find("name") != std::string::npos &&
        tcp::resolver(io).resolve("localhost", "0").size() != 1)
      continue;
    Acceptor acc(io.get_executor());
    EXPECT_EQ(listen(acc, c.addrs), c.want);
    EXPECT_EQ(acc.local_endpoints().size(), c.listening);
  }
}

TEST_F(AcceptorTest, AcceptWithNothingListeningGivesNotFound) {
  Acceptor acc(io.get_executor());
  EXPECT_EQ(listen(acc, {}), error_code(asio::error::not_found));
  accept_rec r;
  acc.do_accept(into(r));
  EXPECT_FALSE(r.ec) << "completed inside the call";
  ASSERT_TRUE(run_until(io, [&] { return r.ec.has_value(); }));
  EXPECT_EQ(*r.ec, error_code(asio::error::not_found));
  // The callback still delivers a socket object, but one that was never opened.
  EXPECT_FALSE(r.sock->is_open());
}

TEST_F(AcceptorTest, CloseAbortsWaitingAccepts) {
  Acceptor acc(io.get_executor());
  ASSERT_FALSE(listen(acc, {{"127.0.0.1", 0}}));
  // Taken before close, since close empties the endpoint list and the refused connection below
  // needs the address.
  const tcp::endpoint ep = acc.local_endpoints().at(0);
  accept_rec first, second;
  acc.do_accept(into(first));
  // Two waiting accepts show that close aborts all of them and not just the oldest.
  acc.do_accept(into(second));
  acc.close();
  EXPECT_FALSE(first.ec) << "completed inside close";
  ASSERT_TRUE(run_until(io, [&] { return first.ec && second.ec; }));
  EXPECT_EQ(*first.ec, error_code(asio::error::operation_aborted));
  EXPECT_EQ(*second.ec, error_code(asio::error::operation_aborted));
  EXPECT_FALSE(first.sock->is_open());
  EXPECT_TRUE(acc.local_endpoints().empty());

  // Nothing listens any more.
  tcp::socket client(io);
  std::optional<error_code> refused;
  client.async_connect(ep, [&](const error_code& ec) { refused = ec; });
  ASSERT_TRUE(run_until(io, [&] { return refused.has_value(); }));
  EXPECT_EQ(*refused, error_code(asio::error::connection_refused));
  accept_rec later;
  acc.do_accept(into(later));
  ASSERT_TRUE(run_until(io, [&] { return later.ec.has_value(); }));
  EXPECT_EQ(*later.ec, error_code(asio::error::not_found));
}

TEST_F(AcceptorTest, ConnectionsWithoutAWaitingCallbackAreKeptInOrder) {
  Acceptor acc(io.get_executor());
  // Port 0 twice gives two sockets with different ports, so each client below can pick the socket
  // it reaches.
  ASSERT_FALSE(listen(acc, {{"127.0.0.1", 0}, {"127.0.0.1", 0}}));
  const std::vector<tcp::endpoint> eps = acc.local_endpoints();
  ASSERT_EQ(eps.size(), 2u);

  // Connections before the first accept wait in the system's backlog.
  tcp::socket early = connect(eps[0]);
  expect_accepts(acc, early);

  // One accept armed both sockets; the first served it, the second's next
  // connection waits in the queue.
  accept_rec served;
  acc.do_accept(into(served));
  tcp::socket a = connect(eps[0]);
  ASSERT_TRUE(run_until(io, [&] { return served.ec.has_value(); }));
  EXPECT_EQ(served.sock->remote_endpoint(), a.local_endpoint());
  tcp::socket b = connect(eps[1]);
  // Gives the second socket's armed accept time to take the connection while no callback is
  // waiting for it.
  tulk_test::run_for(io, std::chrono::milliseconds(50));

  accept_rec queued;
  acc.do_accept(into(queued));
  // Even a connection that is already queued must be delivered from the io_context, not from
  // inside do_accept.
  EXPECT_FALSE(queued.ec) << "completed inside the call";
  ASSERT_TRUE(run_until(io, [&] { return queued.ec.has_value(); }));
  ASSERT_FALSE(*queued.ec);
  EXPECT_EQ(queued.sock->remote_endpoint(), b.local_endpoint());
}

TEST_F(AcceptorTest, DestroyedAcceptorDropsItsCallbacksUncalled) {
  // The callback will own the only strong reference, so the weak pointer expires exactly when the
  // callback object is destroyed.
  auto guard = std::make_shared<int>(0);
  std::weak_ptr<int> watch = guard;
  bool called = false;
  {
    Acceptor acc(io.get_executor());
    ASSERT_FALSE(listen(acc, {{"127.0.0.1", 0}}));
    acc.do_accept(cbw::make<Acceptor::AccOp>(
        [g = std::move(guard), &called](const error_code&, tcp::socket&&) { called = true; }));
  }
  // Checked before the io_context runs again: the destructor itself must release the callback.
  EXPECT_TRUE(watch.expired());
  // Lets any leftover socket handlers run, to show that they do not reach the dropped callback.
  tulk_test::run_for(io, std::chrono::milliseconds(20));
  EXPECT_FALSE(called);
}

}  // namespace
