// HTTP answers of the server: one polymorphic response object per answer,
// owned by the connection that writes it, and the conventions every answer
// follows.
//
// Conventions: the version of the request; `Server` first; fields in the
// order they are set; the keep-alive state of the request (a 1.1 request
// with "close" gets "Connection: close", a 1.0 request with "keep-alive"
// gets "Connection: keep-alive", nothing otherwise); bodies sent with
// Content-Length, never chunked.
//
//   http::response<http::string_body> res = start_response<http::string_body>(req, server_name, status::ok);
//   res.set(field::content_type, "application/json");
//   finish_response(res, req, std::move(text));
//   return make_http_response(std::move(res));
//
// Threads: built on the loop that answers the request (the main loop for
// the API), written on the connection's. A response must outlive its
// async_send; the connection's slot for the response in flight keeps it.
#pragma once

#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/connection.hh"
#include "vovoro/http-data-body.hh"
#include "vovoro/tls-burst.hh"

namespace tulk::http_PRIV {

namespace http = boost::beast::http;
using request = http::request<http::string_body>;
using error_code = boost::system::error_code;
using file_body = large_file_body;  // http-data-body.hh

// Beast's views and the standard ones.
inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }
inline boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

// The TLS stream as Beast writes to it. With a burst writer
// (tls-burst.hh), each write encrypts and sends up to 256 KiB at once and
// waits for room only when the socket is full; async_flush then sends what
// is left. Without one, it writes through the stream, one buffer at a
// time: the TLS layer writes only the first buffer of a sequence per
// call, so a small answer in pieces (header, body) would take a record and
// a segment each, and up to one record's worth is gathered into one buffer
// first. Every completed piece notes the time in last_write, so that a
// stalled reader can be told from a slow answer.
class coalesced_writes {
 public:
  using executor_type = connection::tls_stream::executor_type;
  using clock = std::chrono::steady_clock;
  static constexpr std::size_t kGather = 16384;

  coalesced_writes(connection::tls_stream& stream, clock::time_point& last_write, tls_burst* burst)
      : _stream(stream), _last_write(last_write), _burst(burst) {}
  executor_type get_executor() { return _stream.get_executor(); }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (_burst) return burst_write(buffers, std::forward<Handler>(handler));
    auto noted = [&last = _last_write, h = std::forward<Handler>(handler)](const error_code& ec, std::size_t n) mutable {
      last = clock::now();
      h(ec, n);
    };
    if (std::next(boost::asio::buffer_sequence_begin(buffers)) == boost::asio::buffer_sequence_end(buffers) ||
        boost::asio::buffer_size(*boost::asio::buffer_sequence_begin(buffers)) >= kGather)
      return _stream.async_write_some(buffers, std::move(noted));
    _gathered.resize(std::min(kGather, boost::asio::buffer_size(buffers)));
    boost::asio::buffer_copy(boost::asio::buffer(_gathered), buffers);
    _stream.async_write_some(boost::asio::buffer(_gathered), std::move(noted));
  }

  // Sends what a burst left pending, then calls handler(ec); at once when
  // nothing is.
  template <class Handler>
  void async_flush(Handler&& handler) {
    error_code ec;
    if (_burst) _burst->send_pending(ec);
    if (ec || !_burst || _burst->flushed()) return handler(ec);
    _stream.next_layer().async_wait(
        boost::asio::socket_base::wait_write, [this, h = std::forward<Handler>(handler)](const error_code& e) mutable {
          if (e) return h(e);
          _last_write = clock::now();
          async_flush(std::move(h));
        });
  }

 private:
  // Waits for room while the last burst is pending, then writes the next.
  template <class Buffers, class Handler>
  void burst_write(const Buffers& buffers, Handler&& handler) {
    error_code ec;
    _burst->send_pending(ec);
    if (!ec && !_burst->flushed())
      return _stream.next_layer().async_wait(
          boost::asio::socket_base::wait_write,
          [this, buffers, h = std::forward<Handler>(handler)](const error_code& e) mutable {
            if (e) return h(e, 0);
            _last_write = clock::now();
            burst_write(buffers, std::move(h));
          });
    std::size_t n = 0;
    if (!ec) {
      _pieces.clear();
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
        _pieces.emplace_back(*it);
      n = _burst->write(std::span(_pieces.data(), _pieces.size()), ec);
      _last_write = clock::now();
    }
    boost::asio::post(_stream.get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  connection::tls_stream& _stream;
  clock::time_point& _last_write;
  tls_burst* _burst;
  std::vector<char> _gathered;
  // A header's fields come as a piece each: room for them without the
  // heap.
  boost::container::small_vector<boost::asio::const_buffer, 32> _pieces;
};

class HttpResponse {
 public:
  using completion = std::function<void(const error_code&, std::size_t)>;
  virtual ~HttpResponse() = default;
  // Writes the whole message, or only its header (HEAD), to the stream and
  // then calls done once; each piece written notes the time in last_write.
  // In bursts (tls-burst.hh) only when nothing else reads or writes the
  // stream meanwhile.
  // An answer after which the connection must end (it asked for no
  // keep-alive) completes with http::error::end_of_stream.
  virtual void async_send(connection::tls_stream& stream, coalesced_writes::clock::time_point& last_write,
                          bool header_only, bool bursts, completion done) = 0;
};

template <class Body>
class HttpResponseImpl final : public HttpResponse {
 public:
  explicit HttpResponseImpl(http::response<Body>&& msg) : _msg(std::move(msg)), _sr(_msg) {}

  void async_send(connection::tls_stream& stream, coalesced_writes::clock::time_point& last_write, bool header_only,
                  bool bursts, completion done) override {
    _sr.split(false);
    // Beast does not tell that the answer ends the connection: its message
    // knows. What a burst left pending goes out first.
    auto finish = [this, done = std::move(done)](const error_code& ec, std::size_t n) {
      if (ec) return done(ec, n);
      _out->async_flush([this, done, n](const error_code& e) {
        done(!e && _msg.need_eof() ? error_code(http::error::end_of_stream) : e, n);
      });
    };
    if (bursts) _burst.emplace(stream);
    _out.emplace(stream, last_write, _burst ? &*_burst : nullptr);
    if (header_only)
      http::async_write_header(*_out, _sr, std::move(finish));
    else
      http::async_write(*_out, _sr, std::move(finish));
  }

 private:
  http::response<Body> _msg;
  http::response_serializer<Body> _sr;
  std::optional<tls_burst> _burst;
  std::optional<coalesced_writes> _out;
};

template <class Body>
std::unique_ptr<HttpResponse> make_http_response(http::response<Body>&& msg) {
  return std::make_unique<HttpResponseImpl<Body>>(std::move(msg));
}

// A response with the request's version and the `Server` field.
template <class Body>
http::response<Body> start_response(const request& req, std::string_view server_name, http::status status) {
  http::response<Body> res(status, req.version());
  res.set(http::field::server, bsv(server_name));
  return res;
}

// The keep-alive state of the request, then the body and its length.
template <class Body>
void finish_response(http::response<Body>& res, const request& req, typename Body::value_type&& body = {}) {
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
}

}  // namespace tulk::http_PRIV
