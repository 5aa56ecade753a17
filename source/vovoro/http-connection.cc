#include "vovoro/http-connection.hh"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "corelib/print.hh"
#include "vovoro/env.hh"
#include "vovoro/http-front.hh"
#include "vovoro/http-pages.hh"
#include "vovoro/peer-left.hh"

namespace tulk::http_PRIV {

namespace {

constexpr std::size_t kReadSize = 4096;
// How long a close waits for the peer to stop sending (lingering).
constexpr std::chrono::milliseconds kLingerTime{5000};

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
                                   boost::beast::flat_buffer&& buffer, executor loop)
    : _front(front),
      _stream(std::move(stream)),
      _loop(loop),
      _buffer(std::move(buffer)),
      _timer(_stream.get_executor()) {
  if (_loop != _front.home) _home_work.emplace(_front.home);
  error_code ec;
  const auto ep = _stream.next_layer().remote_endpoint(ec);
  if (!ec) _peer = ep.address();
  _fd = _stream.next_layer().native_handle();
}

void https_connection::start() { recv_request(); }

boost::asio::ip::address https_connection::peer_address() const {
  return _gone.load(std::memory_order_acquire) ? boost::asio::ip::address() : _peer;
}

bool https_connection::peer_gone() {
  if (on_loop()) return tulk::peer_left(_stream.next_layer());
  return _gone.load(std::memory_order_acquire) || tulk::peer_left(_fd);
}

void https_connection::recv_request() {
  // A new parser: the main loop may still read the last request.
  _parser = std::make_shared<parser>();
  ++_request;
  _parser->header_limit(static_cast<std::uint32_t>(_front.limits.header_bytes));
  // The header decides which limit holds (admit_body); until then the
  // largest.
  _parser->body_limit(_front.limits.upload_bytes);
  _released = nullptr;
  if (_reading && _buffer.size() > 0) {
    // Bytes of the next request came while the last one was held; the
    // watching read ends before they are parsed.
    _phase = phase::header;
    arm_timer(_front.limits.header_time);
    _resume = true;
    error_code ignored;
    _stream.next_layer().cancel(ignored);
    return;
  }
  if (_buffer.size() > 0) return read_header();
  if (_front.stopping()) return end();
  _phase = phase::idle;
  arm_timer(_front.limits.idle_time);
  read_ahead();  // or the one still out since the request was held
}

void https_connection::read_ahead() {
  if (_reading) return;
  _reading = true;
  _stream.async_read_some(_buffer.prepare(kReadSize), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->on_read_ahead(ec, n);
  });
}

void https_connection::on_read_ahead(const error_code& ec, std::size_t n) {
  _reading = false;
  _buffer.commit(n);
  if (std::exchange(_resume, false) && _phase == phase::header) {
    if (ec && ec != boost::asio::error::operation_aborted) return fail(ec);
    return read_header();
  }
  switch (_phase) {
    case phase::idle:
      if (ec) return fail(ec);
      return read_header();
    case phase::handling:
      if (ec) return peer_left(ec);
      // A pipelined request waits in the buffer; a peer that sends more
      // is no longer watched (the park time still ends its wait).
      if (_buffer.size() < _front.limits.header_bytes) read_ahead();
      return;
    case phase::writing:
      if (ec) {
        _peer_done = true;
        return;
      }
      if (_buffer.size() < _front.limits.header_bytes) read_ahead();
      return;
    default:
      return;
  }
}

void https_connection::read_header() {
  _phase = phase::header;
  arm_timer(_front.limits.header_time);
  error_code ec;
  if (header_from_buffer(ec)) return on_header(ec);
  http::async_read_header(_stream, _buffer, *_parser,
                          [self = shared_from_this()](const error_code& e, std::size_t) { self->on_header(e); });
}

bool https_connection::header_from_buffer(error_code& ec) {
  // As the read does it with the bytes it has, without a trip through the
  // event loop; more bytes are left to the read.
  if (_buffer.size() == 0) return false;
  _buffer.consume(_parser->put(_buffer.data(), ec));
  if (ec == http::error::need_more) {
    ec = {};
    return false;
  }
  return ec || _parser->is_header_done();
}

void https_connection::on_header(const error_code& ec) {
  if (ec) return fail(ec);
  if (_parser->is_done()) return route();
  if (!admit_body()) return;
  if (wants_continue(_parser->get())) return send_continue();
  read_body();
}

bool https_connection::admit_body() {
  // The front may answer here already (a refused upload).
  _phase = phase::handling;
  body_admission admitted;
  try {
    admitted = _front.admit_body(*this);
  } catch (const std::exception& e) {
    handler_failed(e.what());
    return false;
  }
  if (admitted == body_admission::upload) return true;
  // Answered already, or to hear later.
  if (admitted == body_admission::refused || admitted == body_admission::checking) return false;
  const auto length = _parser->content_length();
  if (length && *length > _front.limits.body_bytes) {
    fail(http::error::body_limit);
    return false;
  }
  _parser->body_limit(_front.limits.body_bytes);
  return true;
}

void https_connection::body_admitted() {
  // Ended meanwhile, or answered otherwise.
  if (_phase != phase::handling || _res) return;
  if (wants_continue(_parser->get())) return send_continue();
  read_body();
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
  _held = false;  // no limit while a handler works
  _phase = phase::handling;
  const request& r = req();
  print("uri: ", sv(r.method_string()), '^', shown_target(sv(r.target())), '$');
  if (_home_work && http_front::routed_home(r)) return hand_over();
  route_here();
}

void https_connection::hand_over() {
  boost::asio::post(_front.home, [self = shared_from_this(), p = _parser, n = _request]() mutable {
    self->_home_parser = std::move(p);
    self->_home_request = n;
    self->route_here();
  });
}

void https_connection::route_here() {
  try {
    _front.route(*this);
  } catch (const std::exception& e) {
    handler_failed(e.what());
  }
}

template <class Step, class Stale>
void https_connection::for_home_request(Step&& step, Stale&& stale) {
  boost::asio::post(_loop, [self = shared_from_this(), n = _home_request, step = std::forward<Step>(step),
                            stale = std::forward<Stale>(stale)]() mutable {
    if (n == self->_request)
      step(*self);
    else
      stale(*self);
  });
}

void https_connection::handler_failed(std::string_view what) noexcept {
  print("http handler err: ", what);
  if (on_loop()) return failed_here();
  try {
    for_home_request([](https_connection& c) { c.failed_here(); }, [](https_connection&) {});
  } catch (const std::exception&) {
    // Nothing left to post with: the connection ends with its last holder.
  }
}

void https_connection::failed_here() noexcept {
  if (auto released = std::exchange(_released, nullptr)) released();
  if (_phase != phase::handling || _res) return;
  try {
    // A body left unread makes this the last answer.
    write_here(http_server_err(req(), _front.env.server_name, !_parser->is_done()));
  } catch (const std::exception&) {
    _closed = true;
    end();
  }
}

void https_connection::hold(std::chrono::milliseconds limit, std::function<void()> released) {
  if (on_loop()) return hold_here(limit, std::move(released));
  // The release belongs to the main loop's state (the relay).
  std::function<void()> back = [home = _front.home, f = std::move(released)] { boost::asio::post(home, f); };
  for_home_request([limit, back](https_connection& c) mutable {
        if (c._phase != phase::handling || c._res) return back();
        c.hold_here(limit, std::move(back));
      },
      [back](https_connection&) { back(); });
}

void https_connection::hold_here(std::chrono::milliseconds limit, std::function<void()> released) {
  _released = std::move(released);
  _held = true;
  _deadline = clock::now() + limit;
  schedule(_deadline);
  read_ahead();
}

void https_connection::peer_left(const error_code& ec) {
  print("held request ended: ", ec.message());
  _closed = true;
  end();
}

void https_connection::on_hold_expired() {
  if (auto released = std::exchange(_released, nullptr)) released();
  answer([this] { return http_unavailable(req(), _front.env.server_name); });
}

void https_connection::write_response(std::unique_ptr<HttpResponse> res) {
  if (on_loop()) return write_here(std::move(res));
  for_home_request([res = std::move(res)](https_connection& c) mutable { c.write_here(std::move(res)); },
      [](https_connection&) { print("answer dropped: ", "answered already"); });
}

void https_connection::write_here(std::unique_ptr<HttpResponse> res) {
  if (_phase != phase::handling || _res) {
    print("answer dropped: ", _phase == phase::ended ? "connection ended" : "answered already");
    return;
  }
  _released = nullptr;
  _res = std::move(res);
  _phase = phase::writing;
  _last_write = clock::now();
  schedule(_last_write + _front.limits.body_time);
  // A read still out (a held request's watch) may make the session write
  // records of its own, so bursts wait for the next answer.
  _res->async_send(_stream, _last_write, req().method() == http::verb::head, !_reading,
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); });
}

void https_connection::on_written(const error_code& ec) {
  _res.reset();
  if (ec == http::error::end_of_stream) return close_after_answer();  // the answer asked for the end
  if (ec) {
    if (!_closed) print("failed to write response: ", ec.message());
    return end();
  }
  if (_peer_done || _front.stopping()) return close_after_answer();
  recv_request();
}

void https_connection::close_after_answer() {
  // Unread bytes of the peer (the body of a refused upload, pipelined
  // requests) would make the close a reset, which may destroy the answer
  // before the peer has read it.
  const bool unread = !_parser->is_done() || _buffer.size() > 0;
  if (!unread || _peer_done || _reading || _front.stopping()) {
    _closed = true;
    return end();
  }
  linger();
}

void https_connection::linger() {
  _phase = phase::lingering;
  _closed = true;
  error_code ignored;
  _stream.next_layer().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  _dropped.resize(kReadSize * 4);
  arm_timer(kLingerTime);
  drain();
}

void https_connection::drain() {
  _stream.next_layer().async_read_some(boost::asio::buffer(_dropped),
                                       [self = shared_from_this()](const error_code& ec, std::size_t) {
                                         if (self->_phase != phase::lingering) return;
                                         if (ec) return self->end();
                                         self->drain();
                                       });
}

void https_connection::stop_if_idle() {
  if (!on_loop()) return boost::asio::post(_loop, [self = shared_from_this()] { self->stop_if_idle(); });
  if (_phase != phase::idle && _phase != phase::lingering) return;
  _closed = true;
  end();
}

void https_connection::arm_timer(std::chrono::milliseconds limit) {
  _deadline = clock::now() + limit;
  _deadline_phase = _phase;
  schedule(_deadline);
}

std::optional<https_connection::clock::time_point> https_connection::due() const {
  switch (_phase) {
    case phase::idle:
    case phase::header:
    case phase::body:
    case phase::lingering:
      if (_deadline_phase == _phase) return _deadline;
      return std::nullopt;
    case phase::handling:
      if (_held) return _deadline;
      return std::nullopt;
    case phase::writing:
      return _last_write + _front.limits.body_time;
    case phase::ended:
      break;
  }
  return std::nullopt;
}

void https_connection::schedule(clock::time_point at) {
  // A wait that ends no later serves: it finds the new limit and waits on.
  if (_timer_set && _timer_at <= at) return;
  _timer_set = true;
  _timer_at = at;
  _timer.expires_at(at);
  _timer.async_wait([weak = weak_from_this(), round = ++_timer_round](const error_code& ec) {
    const auto self = weak.lock();
    if (ec || !self || self->_timer_round != round) return;
    self->on_timer();
  });
}

void https_connection::on_timer() {
  _timer_set = false;
  const auto at = due();
  if (!at) return;
  if (clock::now() < *at) return schedule(*at);
  switch (_phase) {
    case phase::handling:
      return on_hold_expired();
    case phase::writing:
      print("failed to write response: ", "timed out");
      break;
    case phase::header:
    case phase::body:
      print("error read http: ", "timed out");
      break;
    default:
      break;
  }
  _closed = true;
  end();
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
  if (_phase == phase::ended) return;
  const auto keep = shared_from_this();  // the holder's release may drop the last other reference
  _phase = phase::ended;
  _gone.store(true, std::memory_order_release);
  _home_work.reset();
  if (auto released = std::exchange(_released, nullptr)) released();
  _timer.cancel();
  error_code ignored;
  _stream.lowest_layer().close(ignored);
}

}  // namespace tulk::http_PRIV
