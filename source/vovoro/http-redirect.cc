/*
 * Answers a plain-HTTP request with a redirect and sees the connection closed. Control runs from
 * start() through read_request() and write_redirect() to drain(), with end() for failures. The
 * handler of the pending read or write holds the shared pointer that keeps the object alive;
 * parser, response and serializer are members because those operations outlast the function that
 * starts them.
 */
#include "vovoro/http-redirect.hh"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "corelib/print.hh"
#include "vovoro/http-front.hh"
#include "vovoro/http-pages.hh"

namespace tulk::http_PRIV {

plain_http_connection::plain_http_connection(tcp::socket&& socket, boost::beast::flat_buffer&& buffer)
    : _socket(std::move(socket)), _buffer(std::move(buffer)), _timer(_socket.get_executor()) {}

void plain_http_connection::start(const http_limits& limits, std::string_view server_name) {
  // One deadline covers reading, writing and draining; later steps do not renew it. The weak
  // pointer keeps the timer from holding a finished connection alive.
  _timer.expires_after(limits.header_time);
  _timer.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (const auto self = weak.lock(); self && !ec) self->end();
  });
  read_request(limits, server_name);
}

void plain_http_connection::read_request(const http_limits& limits, std::string_view server_name) {
  _parser.emplace();
  _parser->header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  _parser->body_limit(limits.body_bytes);
  http::async_read(_socket, _buffer, *_parser,
                   [self = shared_from_this(), server_name](const error_code& ec, std::size_t) {
                     if (ec == http::error::end_of_stream) return self->end();
                     if (ec) {
                       if (ec != boost::asio::error::operation_aborted) print("error read http: ", ec.message());
                       return self->end();
                     }
                     self->write_redirect(server_name);
                   });
}

void plain_http_connection::write_redirect(std::string_view server_name) {
  try {
    _res.emplace(redirect_to_https(_parser->get(), server_name));
  } catch (const std::exception& e) {
    print("http handler err: ", e.what());
    return end();
  }
  // The serializer refers to *_res, so the response has to be in place first and stay until the
  // write ends.
  _sr.emplace(*_res);
  http::async_write(_socket, *_sr, [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec && ec != http::error::end_of_stream) {
      print("failed to write response: ", ec.message());
      return self->end();
    }
    if (self->_stopping) return self->end();
    error_code ignored;
    // Closing at once with unread input could reset the connection and lose the answer, hence the
    // half-close and the reading on.
    self->_socket.shutdown(tcp::socket::shutdown_send, ignored);
    self->_draining = true;
    self->drain();
  });
}

void plain_http_connection::stop() {
  _stopping = true;
  if (_draining) end();
}

void plain_http_connection::drain() {
  _buffer.clear();
  _socket.async_read_some(_buffer.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec) return self->end();
    self->drain();
  });
}

// Can run more than once: closing the socket fails a pending read, whose handler calls end()
// again, and both cancel and close tolerate the repeat.
void plain_http_connection::end() {
  _timer.cancel();
  error_code ignored;
  _socket.close(ignored);
}

}  // namespace tulk::http_PRIV
