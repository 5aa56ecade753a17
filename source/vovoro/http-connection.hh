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
// handler may answer later; one that holds its request, a parked
// download, watches the peer meanwhile, whose close or reset ends the
// connection, and answers 503 after the park time), writing (the body time without progress ends it). A broken limit
// or read ends the connection unanswered. An answer to a request that
// asked not to keep the connection, or any answer during a graceful stop,
// is the last; when bytes of the peer are left unread then (a refused
// upload's body), the sending side is shut first and what still comes is
// read and dropped for a moment, so that the peer gets the answer rather
// than a reset (a graceful stop ends that wait). An exception from a
// handler answers the 500 page.
//
// Owned through shared pointers: every pending operation holds one; the
// last one gone closes the socket.
//
// Threads: the connection runs on its loop (that of its socket). A request
// for the main loop (http_front::routed_home) is handed over there with
// its parser; handlers there call the public members below, which read
// that request and send their answers, holds and failures back to the
// loop, tagged with the request's number, so that one late for a request
// that has been answered otherwise is dropped. What a hold's `released`
// does runs on the main loop too. Until it ends, a connection of another
// loop keeps the main loop running (it may still hand requests over).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vovoro/http-response.hh"

namespace tulk::http_PRIV {

class http_front;

class https_connection : public std::enable_shared_from_this<https_connection> {
 public:
  using executor = boost::asio::io_context::executor_type;

  // loop: the executor of the stream's socket.
  https_connection(http_front& front, connection::tls_stream&& stream, boost::beast::flat_buffer&& buffer,
                   executor loop);

  // Begins with the first request; bytes read ahead are parsed first.
  void start();

  // The request being handled; valid from routing until the next read (on
  // the main loop, until the next request is handed over).
  const request& req() const { return (on_loop() ? _parser : _home_parser)->get(); }

  // Sends the answer to the request being handled, then goes on with the
  // next request. One answer per request: one that comes when no request
  // waits for it (the connection has ended, or answered otherwise) is
  // dropped.
  void write_response(std::unique_ptr<HttpResponse> res);

  // Sends what make() builds, for handlers that answer later; an exception
  // from it answers the 500 page instead.
  template <class Make>
  void answer(Make&& make) {
    std::unique_ptr<HttpResponse> res;
    try {
      res = std::forward<Make>(make)();
    } catch (const std::exception& e) {
      return handler_failed(e.what());
    }
    if (res) write_response(std::move(res));
  }

  // The request being handled failed inside its handler: the 500 page
  // (the last answer when its body is still unread); nothing more when an
  // answer is on its way already; the end of the connection when even the
  // page fails.
  void handler_failed(std::string_view what) noexcept;

  // Keeps the request being handled waiting for a later answer: the peer
  // is watched meanwhile, so that its close or reset ends the connection,
  // and after limit the request gets the 503. Either way `released` runs
  // first, once; an answer in time cancels both.
  void hold(std::chrono::milliseconds limit, std::function<void()> released);

  // The header's admission came later (body_admission::checking): an
  // upload's body may come. On the connection's loop.
  void body_admitted();
  executor loop() const { return _loop; }

  // Part of the target after "/api/<name>", starting with "/"; set by the
  // API router for each API request, before its handler runs.
  std::string_view api_rest;

  // The body of the request being handled, moved out (the request stays).
  std::string take_body() { return std::move((on_loop() ? _parser : _home_parser)->get().body()); }

  // The peer's address; the unspecified one once the socket has gone.
  boost::asio::ip::address peer_address() const;
  // Whether the peer has gone (peer_left), for a handler that keeps a
  // request waiting.
  bool peer_gone();

  // The Authorization value that last opened an upload on this
  // connection, so that a verified uploader is not verified again.
  std::string verified_auth;

  // Graceful stop: a connection waiting between requests, or closed on
  // our side and waiting for the peer, ends now; one with a request in
  // hand ends after its answer.
  void stop_if_idle();

 private:
  enum class phase { idle, header, body, handling, writing, lingering, ended };
  using clock = std::chrono::steady_clock;
  using parser = http::request_parser<http::string_body>;

  bool on_loop() const { return _loop.running_in_this_thread(); }
  // Runs step on the loop, for the request handed over last, unless that
  // request has been answered otherwise meanwhile (then stale runs).
  template <class Step, class Stale>
  void for_home_request(Step&& step, Stale&& stale);
  // The request goes to the main loop (routed_home) or is routed here.
  void hand_over();
  void route_here();
  void write_here(std::unique_ptr<HttpResponse> res);
  void failed_here() noexcept;
  void hold_here(std::chrono::milliseconds limit, std::function<void()> released);

  void recv_request();
  // One read of whatever the peer sends, into the buffer; at most one is
  // outstanding. Waits for a request (idle) or watches a held one.
  void read_ahead();
  void on_read_ahead(const error_code& ec, std::size_t n);
  void read_header();
  // Parses the header from the bytes read ahead: true when it is done or
  // failed (ec), false when more must be read.
  bool header_from_buffer(error_code& ec);
  void on_header(const error_code& ec);
  // The limit of the body whose header has come; false when the front
  // refused it (and answered) or it is too long (the connection ends).
  bool admit_body();
  // The interim 100 answer to "Expect: 100-continue", then the body.
  void send_continue();
  void read_body();
  void route();
  // A held request's peer closed or failed.
  void peer_left(const error_code& ec);
  void on_hold_expired();
  void on_written(const error_code& ec);
  // After the last answer: lingers when the peer's bytes are unread.
  void close_after_answer();
  void linger();
  void drain();
  // The limit of the phase begun now: the connection ends when it passes
  // in the same phase.
  void arm_timer(std::chrono::milliseconds limit);
  // When the phase's limit passes: its deadline, the park time of a held
  // request, or the body time after the last progress of an answer (a
  // peer that stopped reading); none while a handler works.
  std::optional<clock::time_point> due() const;
  // One timer serves every limit and is moved only to come earlier: a
  // wait that ends before the current limit waits on from there, so a
  // quick request and answer set no timer at all.
  void schedule(clock::time_point at);
  void on_timer();
  void fail(const error_code& ec);
  void end();

  http_front& _front;
  connection::tls_stream _stream;
  const executor _loop;
  // While the connection is of another loop; given up at the end.
  std::optional<boost::asio::executor_work_guard<executor>> _home_work;
  boost::beast::flat_buffer _buffer;
  std::shared_ptr<parser> _parser;
  std::uint64_t _request = 0;  // the number of the request in _parser
  // The main loop's: the request handed over last and its number.
  std::shared_ptr<parser> _home_parser;
  std::uint64_t _home_request = 0;
  boost::asio::ip::address _peer;  // taken at the start
  int _fd = -1;                     // the socket's, for peer_gone() off the loop
  std::atomic<bool> _gone{false};  // ended: the socket is closed
  std::unique_ptr<HttpResponse> _res;
  boost::asio::steady_timer _timer;
  clock::time_point _timer_at;      // when the pending wait ends
  clock::time_point _deadline;      // the limit of _deadline_phase, or of a hold
  std::uint64_t _timer_round = 0;   // tells a superseded wait
  clock::time_point _last_write;  // the last piece of the answer written
  std::function<void()> _released;  // set while a handler holds the request
  std::vector<char> _dropped;       // what a lingering close reads
  phase _phase = phase::idle;
  phase _deadline_phase = phase::ended;
  bool _timer_set = false;  // a wait is pending
  bool _held = false;       // the request being handled is held
  bool _reading = false;  // a read_ahead is outstanding
  bool _resume = false;   // the next header waits for that read to end first
  bool _peer_done = false;  // the peer ended its side while its answer was written
  bool _closed = false;   // closed on purpose (limit, stop): the read errors that follow are not news
};

}  // namespace tulk::http_PRIV
