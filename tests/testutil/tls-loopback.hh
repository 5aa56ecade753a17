// Pairs of TLS streams connected over 127.0.0.1, for tests of the protocol
// layers, and small helpers that run an io_context until a condition holds.
//
// tls_loopback owns a server context with the test CA's server certificate
// and a client context that trusts only that CA and checks 127.0.0.1. Its
// pairs must not outlive it. Everything runs on the caller's thread.
#pragma once

#include "corelib/connection.hh"
#include "testutil/test-ca.hh"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tulk_test {

struct tls_pair {
  std::shared_ptr<tulk::connection::tls_stream> server, client;
};

class tls_loopback {
 public:
  explicit tls_loopback(const TestCA& ca);

  // A connected pair whose TLS handshakes are done; runs io until then and
  // fails the test (empty pointers) on an error.
  tls_pair connect(boost::asio::io_context& io);

  boost::asio::ssl::context server_ctx;
  boost::asio::ssl::context client_ctx;
};

// Runs io one handler at a time until pred() holds; false (and a test
// failure) when timeout passes first.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs io for about d.
void run_for(boost::asio::io_context& io, std::chrono::milliseconds d);

// Writes bytes to a raw stream, running io until they are written.
void raw_write(boost::asio::io_context& io, tulk::connection::tls_stream& s, const std::string& bytes);
// Reads exactly n bytes from a raw stream, running io meanwhile; fewer when
// the stream ends or fails first.
std::string raw_read(boost::asio::io_context& io, tulk::connection::tls_stream& s, std::size_t n);
// Reads until the stream ends or fails (within timeout); the bytes read.
std::string raw_read_to_end(boost::asio::io_context& io, tulk::connection::tls_stream& s,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tulk_test
