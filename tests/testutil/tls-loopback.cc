/*
 * Runs both ends of a TLS connection in one process, on the calling thread. The constructor sets
 * up the two contexts, and connect() makes a pair of streams on them and drives both handshakes
 * together. The raw helpers look blocking to a test: each starts an asynchronous operation and
 * runs io until a handler has recorded the outcome in the helper's own frame. Because of that,
 * settle() must not return while such a handler is still to come.
 */
#include "testutil/tls-loopback.hh"

#include "corelib/tls-context.hh"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <optional>

namespace tulk_test {

namespace asio = boost::asio;
using boost::system::error_code;
using tulk::connection::tls_stream;

tls_loopback::tls_loopback(const TestCA& ca)
    : server_ctx(tulk::connection::server_tls_context(ca.server().chain, ca.server().key)),
      client_ctx(asio::ssl::context::tls_client) {
  client_ctx.load_verify_file(ca.ca_file());
  client_ctx.set_verify_mode(asio::ssl::verify_peer);
}

tls_pair tls_loopback::connect(asio::io_context& io) {
  // Port 0 lets the system choose a free port, which local_endpoint() reports below. The acceptor
  // listens from here on, so the order in which accept and connect are started does not matter.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto server = std::make_shared<tls_stream>(io, server_ctx);
  auto client = std::make_shared<tls_stream>(io, client_ctx);
  // verify_peer alone checks the certificate chain; this also requires the certificate to name
  // 127.0.0.1.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client->native_handle()), "127.0.0.1");
  // An empty optional means still running; a set one holding a false error_code means success.
  std::optional<error_code> server_done, client_done;
  acceptor.async_accept(server->next_layer(), [&](const error_code& ec) {
    if (ec) return void(server_done = ec);
    // Each handshake waits for messages from the other side, so both have to be pending on io at
    // once.
    server->async_handshake(asio::ssl::stream_base::server, [&](const error_code& e) { server_done = e; });
  });
  client->next_layer().async_connect(acceptor.local_endpoint(), [&](const error_code& ec) {
    if (ec) return void(client_done = ec);
    client->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) { client_done = e; });
  });
  const bool done = run_until(io, [&] { return server_done && client_done; });
  if (!done || *server_done || *client_done) {
    ADD_FAILURE() << "loopback TLS pair: " << (server_done ? server_done->message() : "no server handshake")
                  << " / " << (client_done ? client_done->message() : "no client handshake");
    return {};
  }
  return {server, client};
}

bool run_until(asio::io_context& io, const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) {
      ADD_FAILURE() << "condition not reached within " << timeout.count() << " ms";
      return false;
    }
    // An io_context that has run out of work stays stopped, and run_one_for() would then return at
    // once without running handlers posted later.
    if (io.stopped()) io.restart();
    // The short slice brings the loop back to pred and the deadline even when no handler becomes
    // ready.
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

void run_for(asio::io_context& io, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (io.stopped()) io.restart();
    io.run_one_until(end);
  }
}

namespace {

// Runs io until done(); on a timeout cancels the stream's operations and
// waits for their handlers, which refer to the caller's frame.
void settle(asio::io_context& io, tls_stream& s, const std::function<bool()>& done,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  if (run_until(io, done, timeout)) return;
  error_code ignored;
  // Cancelling only makes the pending operation finish with an error. Its handler still has to be
  // run, hence the loop without a time limit.
  s.next_layer().cancel(ignored);
  while (!done()) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
}

}  // namespace

void raw_write(asio::io_context& io, tls_stream& s, const std::string& bytes) {
  auto data = std::make_shared<std::string>(bytes);
  std::optional<error_code> done;
  asio::async_write(s, asio::buffer(*data), [&done, data](const error_code& ec, std::size_t) { done = ec; });
  settle(io, s, [&] { return done.has_value(); });
  EXPECT_FALSE(*done) << done->message();
}

std::string raw_read(asio::io_context& io, tls_stream& s, std::size_t n) {
  auto buf = std::make_shared<std::string>(n, '\0');
  std::optional<std::size_t> got;
  // The error is dropped on purpose: if the stream ends after 4 of 10 bytes, got is 4 and the
  // caller sees a string of 4.
  asio::async_read(s, asio::buffer(*buf), [&got, buf](const error_code&, std::size_t k) { got = k; });
  settle(io, s, [&] { return got.has_value(); });
  buf->resize(*got);
  return *buf;
}

std::string raw_read_to_end(asio::io_context& io, tls_stream& s, std::chrono::milliseconds timeout) {
  std::string out;
  bool ended = false;
  auto buf = std::make_shared<std::array<char, 4096>>();
  // The handler starts the next read through this same function object, so next has to stay alive
  // until ended is set.
  std::function<void()> next = [&] {
    s.async_read_some(asio::buffer(*buf), [&, buf](const error_code& ec, std::size_t k) {
      out.append(buf->data(), k);
      if (ec) {
        ended = true;
        return;
      }
      next();
    });
  };
  next();
  settle(io, s, [&] { return ended; }, timeout);
  return out;
}

}  // namespace tulk_test
