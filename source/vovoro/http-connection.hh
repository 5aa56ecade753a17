// One HTTPS connection: reads a request, has the front route it, writes
// the answer, and waits for the next request, one at a time (pipelined
// requests are answered in order from the read-ahead buffer).
//
// Steps and their limits (http_limits): waiting for the first byte of a
// request (idle time, then a silent close; a graceful stop closes here at
// once), the header (complete within the header time of its first byte,
// at most 8192 bytes), the body (at most 1 MiB, or 512 MiB for an upload
// whose header the front has admitted (http_front::admit_body); the body time without a
// byte ends it; a client that expects "100 Continue" gets it first),
// handling (the request stays available until the next read begins, so a
// handler may answer later), writing (the body time without progress ends
// it). A broken limit or read ends the connection unanswered. An answer to
// a request that asked not to keep the connection, or any answer during a
// graceful stop, is the last.
//
// Owned through shared pointers: every pending operation holds one; the
// last one gone closes the socket. Threads: the event loop only.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "vovoro/http-response.hh"

namespace tulk::http_PRIV {

class http_front;

class https_connection : public std::enable_shared_from_this<https_connection> {
 public:
  https_connection(http_front& front, connection::tls_stream&& stream, boost::beast::flat_buffer&& buffer);

  // Begins with the first request; bytes read ahead are parsed first.
  void start();

  // The request being handled; valid from routing until the next read.
  const request& req() const { return _parser->get(); }

  // Sends the answer to the request being handled, then goes on with the
  // next request. One answer per request.
  void write_response(std::unique_ptr<HttpResponse> res);

  // Part of the target after "/api/<name>", starting with "/"; set by the
  // API router.
  std::string_view api_rest;

  // The body of the request being handled, moved out (the request stays).
  std::string take_body() { return std::move(_parser->get().body()); }

  // The peer's address; the unspecified one once the socket has gone.
  boost::asio::ip::address peer_address() const;
  // Whether the peer has gone (peer_left), for a handler that keeps a
  // request waiting.
  bool peer_gone();

  // The Authorization value that last opened an upload on this
  // connection, so that a verified uploader is not verified again.
  std::string verified_auth;

  // Graceful stop: a connection waiting between requests closes now; one
  // with a request in hand ends after its answer.
  void stop_if_idle();

 private:
  enum class phase { idle, header, body, handling, writing, ended };
  using clock = std::chrono::steady_clock;

  void recv_request();
  void read_header();
  // The limit of the body whose header has come; false when the front
  // refused it (and answered) or it is too long (the connection ends).
  bool admit_body();
  // The interim 100 answer to "Expect: 100-continue", then the body.
  void send_continue();
  void read_body();
  void route();
  // Ends the connection when the answer makes no progress for the body
  // time (a peer that stopped reading).
  void watch_write();
  void on_written(const error_code& ec);
  // Ends the connection once the timer fires in the same phase.
  void arm_timer(std::chrono::milliseconds limit);
  void fail(const error_code& ec);
  void end();

  http_front& _front;
  connection::tls_stream _stream;
  boost::beast::flat_buffer _buffer;
  std::optional<http::request_parser<http::string_body>> _parser;
  std::unique_ptr<HttpResponse> _res;
  boost::asio::steady_timer _timer;
  clock::time_point _last_write;  // the last piece of the answer written
  phase _phase = phase::idle;
  bool _closed = false;  // closed on purpose (limit, stop): the read errors that follow are not news
};

}  // namespace tulk::http_PRIV
