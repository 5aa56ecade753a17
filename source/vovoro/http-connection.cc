#include "vovoro/http-connection.hh"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "vovoro/http-front.hh"
#include "vovoro/peer-left.hh"

namespace tulk::http_PRIV {

namespace {

constexpr std::size_t kReadSize = 4096;

// The target as the debug line shows it: of a catalog target only the part
// up to the "/" after the project name, since the rest is a password.
std::string_view shown_target(std::string_view target) {
  constexpr std::string_view kCatalog = "/api/catalog/";
  if (!target.starts_with(kCatalog)) return target;
  const std::size_t slash = target.find('/', kCatalog.size());
  return slash == std::string_view::npos ? target : target.substr(0, slash + 1);
}

// A client that waits for leave to send its body (curl does so for large
// uploads): without the interim answer it would pause before each one.
bool wants_continue(const request& req) {
  return req.version() == 11 && boost::beast::iequals(req[http::field::expect], "100-continue");
}

}  // namespace

https_connection::https_connection(http_front& front, connection::tls_stream&& stream,
                                   boost::beast::flat_buffer&& buffer)
    : _front(front), _stream(std::move(stream)), _buffer(std::move(buffer)), _timer(_stream.get_executor()) {}

void https_connection::start() { recv_request(); }

boost::asio::ip::address https_connection::peer_address() const {
  error_code ec;
  const auto ep = _stream.next_layer().remote_endpoint(ec);
  return ec ? boost::asio::ip::address() : ep.address();
}

bool https_connection::peer_gone() { return peer_left(_stream.next_layer()); }

void https_connection::recv_request() {
  _parser.reset();
  _parser.emplace();
  _parser->header_limit(static_cast<std::uint32_t>(_front.limits.header_bytes));
  // The header decides which limit holds (admit_body); until then the
  // largest.
  _parser->body_limit(_front.limits.upload_bytes);
  api_rest = {};
  if (_buffer.size() > 0) return read_header();
  if (_front.stopping()) return end();
  _phase = phase::idle;
  arm_timer(_front.limits.idle_time);
  _stream.async_read_some(_buffer.prepare(kReadSize),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            self->_buffer.commit(n);
                            if (ec) return self->fail(ec);
                            self->read_header();
                          });
}

void https_connection::read_header() {
  _phase = phase::header;
  arm_timer(_front.limits.header_time);
  http::async_read_header(_stream, _buffer, *_parser, [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec) return self->fail(ec);
    if (self->_parser->is_done()) return self->route();
    if (!self->admit_body()) return;
    if (wants_continue(self->_parser->get())) return self->send_continue();
    self->read_body();
  });
}

bool https_connection::admit_body() {
  const auto admitted = _front.admit_body(*this);
  if (admitted == body_admission::upload) return true;
  if (admitted == body_admission::refused) return false;  // answered already
  const auto length = _parser->content_length();
  if (length && *length > _front.limits.body_bytes) {
    fail(http::error::body_limit);
    return false;
  }
  _parser->body_limit(_front.limits.body_bytes);
  return true;
}

void https_connection::send_continue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  _phase = phase::body;
  arm_timer(_front.limits.body_time);
  boost::asio::async_write(_stream, boost::asio::buffer(kContinue.data(), kContinue.size()),
                           [self = shared_from_this()](const error_code& ec, std::size_t) {
                             if (ec) return self->fail(ec);
                             self->read_body();
                           });
}

void https_connection::read_body() {
  _phase = phase::body;
  arm_timer(_front.limits.body_time);
  http::async_read_some(_stream, _buffer, *_parser, [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec) return self->fail(ec);
    if (self->_parser->is_done()) return self->route();
    self->read_body();
  });
}

void https_connection::route() {
  _timer.cancel();
  _phase = phase::handling;
  const request& r = req();
  print("uri: ", sv(r.method_string()), '^', shown_target(sv(r.target())), '$');
  _front.route(*this);
}

void https_connection::write_response(std::unique_ptr<HttpResponse> res) {
  TULK_INVARIANT(!_res);
  if (_phase == phase::ended) return;
  _res = std::move(res);
  _phase = phase::writing;
  _last_write = clock::now();
  watch_write();
  _res->async_send(_stream, _last_write, req().method() == http::verb::head,
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); });
}

void https_connection::watch_write() {
  const auto limit = _front.limits.body_time;
  _timer.expires_at(_last_write + limit);
  _timer.async_wait([weak = weak_from_this(), limit](const error_code& ec) {
    const auto self = weak.lock();
    if (ec || !self || self->_phase != phase::writing) return;
    if (clock::now() - self->_last_write < limit) return self->watch_write();
    print("failed to write response: ", "timed out");
    self->_closed = true;
    self->end();
  });
}

void https_connection::on_written(const error_code& ec) {
  _timer.cancel();
  _res.reset();
  if (ec == http::error::end_of_stream) return end();  // the client asked for the end
  if (ec) {
    if (!_closed) print("failed to write response: ", ec.message());
    return end();
  }
  if (_front.stopping()) return end();
  recv_request();
}

void https_connection::stop_if_idle() {
  if (_phase != phase::idle) return;
  _closed = true;
  end();
}

void https_connection::arm_timer(std::chrono::milliseconds limit) {
  _timer.expires_after(limit);
  _timer.async_wait([weak = weak_from_this(), armed = _phase](const error_code& ec) {
    const auto self = weak.lock();
    if (ec || !self || self->_phase != armed) return;
    if (armed != phase::idle) print("error read http: ", "timed out");
    self->_closed = true;
    self->end();
  });
}

void https_connection::fail(const error_code& ec) {
  // The peer's clean close between requests, and what a close of our own
  // makes of the pending read, end the connection silently.
  if (!_closed && !(ec == http::error::end_of_stream && _phase == phase::idle) &&
      !(ec == boost::asio::ssl::error::stream_truncated && _phase == phase::idle) &&
      !(ec == boost::asio::error::eof && _phase == phase::idle))
    print("error read http: ", ec.message());
  end();
}

void https_connection::end() {
  _phase = phase::ended;
  _timer.cancel();
  error_code ignored;
  _stream.lowest_layer().close(ignored);
}

}  // namespace tulk::http_PRIV
