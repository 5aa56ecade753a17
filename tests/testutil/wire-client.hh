// The raw bytes of the message protocol on a TLS stream, for tests that
// look at frames (marker blocks, chunk flags) rather than at results: build
// requests, read one reply as it came, and open a TLS connection that
// offers the protocol tag. Everything runs the caller's io_context until
// done (with the time limits of tls-loopback.hh).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/connection.hh"

namespace tulk_test {

// One reply as it came over the wire.
struct wire_reply {
  std::string line;  // without its LF
  char form = '?';   // 'n' no body, 's' short body, 'c' streamed (chunks)
  std::uint16_t type = 0;
  std::uint64_t length = 0;  // as announced
  std::string body;
  std::vector<std::pair<bool, std::size_t>> chunks;  // final flag, data bytes
  bool complete = false;  // false: the stream ended or failed first
};

// A request without body.
std::string wire_request(const std::string& line);
// A request with a streamed body of the given chunks (each at most 16384
// bytes), announced with its total length.
std::string wire_request(const std::string& line, const std::vector<std::string>& chunks, std::uint16_t type = 1);
// body cut into chunks of at most 16384 bytes.
std::vector<std::string> wire_chunks(const std::string& body);

wire_reply read_wire_reply(boost::asio::io_context& io, tulk::connection::tls_stream& s);

// A TLS connection to 127.0.0.1:port that offers "tulk/1.1" and verifies
// the server for 127.0.0.1 with ctx; null (and a test failure) on an error.
std::shared_ptr<tulk::connection::tls_stream> wire_connect(boost::asio::io_context& io,
                                                           boost::asio::ssl::context& ctx, std::uint16_t port);

}  // namespace tulk_test
