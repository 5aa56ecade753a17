// A protocol server for client tests, built on tulk::Acceptor and
// tulk::server_end: it listens on 127.0.0.1 (a port the system chooses),
// runs the TLS handshake with a given certificate, selects the protocol tag
// "tulk/1.1" (or none), and answers each request with what its script
// returns. Every request is recorded with its body, which is read to its
// end before the script runs.
//
//   tulk_test::scripted_server srv(io, ca.server(), [](const received_request& r) {
//     return r.tag == "LOGIN" ? scripted_reply::header("OK 2:Ann") : scripted_reply::header("NO Unknown.");
//   });
//   ... connect a client_end to srv.endpoint() ...
//
// Everything runs on the io_context's thread. Connections still open when
// the server goes are dropped; callbacks that come after it do nothing.
#pragma once

#include "testutil/test-ca.hh"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tulk_test {

struct received_request {
  std::string line;  // tag and arguments, without the LF
  std::string tag, args;
  std::uint32_t typ = 0;        // 1 when a body came
  std::uint16_t body_type = 0;
  std::string body;
  std::size_t connection = 0;  // 1-based number of the connection it came on
  std::chrono::steady_clock::time_point received{};  // read to its end, the reply about to go
};

struct scripted_reply {
  // silent: no reply at all; the connection then carries no further exchange.
  // drop: no reply; the server closes the connection instead.
  enum class form { none, short_body, streamed, silent, drop };
  std::string line;  // tag and arguments, without the LF
  form body_form = form::none;
  std::string body;

  static scripted_reply header(std::string line) { return {std::move(line), form::none, {}}; }
  static scripted_reply with_short_body(std::string line, std::string body) {
    return {std::move(line), form::short_body, std::move(body)};
  }
  static scripted_reply with_stream(std::string line, std::string body) {
    return {std::move(line), form::streamed, std::move(body)};
  }
  static scripted_reply silence() { return {{}, form::silent, {}}; }
  static scripted_reply drop() { return {{}, form::drop, {}}; }
};

class scripted_server {
 public:
  using script_fn = std::function<scripted_reply(const received_request&)>;
  enum class alpn { tulk, none };

  scripted_server(boost::asio::io_context& io, const cert_files& cert, script_fn script, alpn choice = alpn::tulk);
  ~scripted_server();
  scripted_server(const scripted_server&) = delete;
  scripted_server& operator=(const scripted_server&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const;
  const std::vector<received_request>& requests() const;
  // TLS handshakes that failed on the server's side.
  int failed_handshakes() const;

 private:
  struct state;
  std::shared_ptr<state> _s;
};

}  // namespace tulk_test
