// server_connector trying a name's addresses: one that refuses before one
// that accepts leaves no line on stderr; only when none accepts is every
// failure shown. 127.0.0.2 and 127.0.0.3 refuse: the listener is bound to
// 127.0.0.1 alone.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "corelib/fiber.hh"
#include "corelib/print.hh"
#include "corelib/server-connect.hh"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct connect_case {
  const char* name;
  // The order here is the order in which the connector is to try them.
  std::vector<const char*> addrs;
  bool connects;
};

const connect_case kCases[] = {
    {"the listening address first", {"127.0.0.1", "127.0.0.2"}, true},
    {"a refusing address before the listening one", {"127.0.0.2", "127.0.0.1"}, true},
    {"two refusing addresses", {"127.0.0.2", "127.0.0.3"}, false},
};

// What one attempt leaves behind. When connect throws tulk::reported_error, peer stays empty and
// error holds the exception's text; otherwise error stays empty.
struct outcome {
  std::optional<tcp::endpoint> peer;
  std::string error;
  std::string err_text;
};

// Builds its own io_context and connector for each case, so an address kept from an earlier
// success cannot change the order tried in the next.
outcome try_connect(const connect_case& c, std::uint16_t port) {
  asio::io_context io;
  tulk::server_connector sc(io);
  std::vector<asio::ip::address> addrs;
  for (const char* a : c.addrs) addrs.push_back(asio::ip::make_address(a));
  sc.use_addresses(std::move(addrs));
  outcome out;
  // Capture starts before the fiber is spawned and ends after run() returns, so whatever the
  // attempts print in between lands in err_text.
  testing::internal::CaptureStderr();
  auto done = tulk::spawn(io.get_executor(), [&](tulk::fiber_ctx& ctx) {
    try {
      tcp::socket s = sc.connect(ctx, "tulk-test-host", port);
      // Read while s is alive: the socket closes when the try block ends, but the endpoint copied
      // into out stays.
      out.peer = s.remote_endpoint();
    } catch (const tulk::reported_error& e) {
      out.error = e.what();
    }
    return 0;
  });
  io.run();
  out.err_text = testing::internal::GetCapturedStderr();
  return out;
}

TEST(ServerConnect, FailedAddressesShownOnlyWhenNoneConnects) {
  ::unsetenv("TULK_DEBUG");  // read at the first debug line, none before
  asio::io_context io;
  // Port 0 lets the system choose a free port, read back below. The acceptor listens once
  // constructed, and the kernel completes connections from its backlog, so this io_context never
  // has to run.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  const std::string p = std::to_string(port);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const outcome r = try_connect(c, port);
    if (c.connects) {
      ASSERT_TRUE(r.peer) << r.error;
      EXPECT_EQ(*r.peer, listener.local_endpoint());
      EXPECT_EQ(r.err_text, "");
    } else {
      EXPECT_FALSE(r.peer);
      EXPECT_EQ(r.error, "unable to connect to `tulk-test-host:" + p + "'");
      EXPECT_EQ(r.err_text, "unable to connect to [127.0.0.2:" + p + "]: Connection refused\n" +
                                "unable to connect to [127.0.0.3:" + p + "]: Connection refused\n");
    }
  }
}

TEST(ServerConnect, TheAddressThatConnectedIsKeptForLaterConnections) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::io_context client_io;
  tulk::server_connector sc(client_io);
  sc.use_addresses({asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.1")});
  int connected = 0;
  auto done = tulk::spawn(client_io.get_executor(), [&](tulk::fiber_ctx& ctx) {
    for (int i = 0; i < 2; ++i) {
      tcp::socket s = sc.connect(ctx, "tulk-test-host", listener.local_endpoint().port());
      connected += s.is_open();
    }
    return 0;
  });
  client_io.run();
  EXPECT_EQ(connected, 2);
  EXPECT_EQ(sc.endpoint(), listener.local_endpoint());
}

}  // namespace
