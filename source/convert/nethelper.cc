/*
 * HTTPS exchanges run as a chain of asynchronous steps: do_session() picks a parked stream, a new
 * connection or the waiting queue, then come resolve, connect, handshake, send, read and
 * on_answer(), and hand_on() passes the stream to the next session. Each handler holds a shared
 * pointer to its session, which keeps it alive between steps, and a plain pointer to the helper,
 * which must therefore outlive the running loop. The counter behind _bound goes up when a session
 * starts and down when it is destroyed. The functions at the top supply the message body over
 * in-memory files and build request targets and headers.
 */
#include "convert/nethelper.hh"

#include "corelib/tls-context.hh"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tulk::convert {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {
constexpr auto CONNECT_TIME = std::chrono::seconds(30);
constexpr auto ANSWER_TIME = std::chrono::seconds(300);
constexpr auto SHUTDOWN_TIME = std::chrono::seconds(5);
// Compared with the number of started sessions still alive, waiting ones included, not with a
// count of sockets.
constexpr std::uint32_t MAX_CONNECTIONS = 3;
constexpr std::size_t QUOTE_LIMIT = 200;
}  // namespace

// Gives the serializer one mapped span a call; the flag beside it says whether more follow. An
// empty file yields none on the first call.
boost::optional<std::pair<mem_file_body::writer::const_buffers_type, bool>> mem_file_body::writer::get(
    boost::beast::error_code& ec) {
  ec = {};
  if (_off >= _v.file.length()) return boost::none;
  auto span = _v.file.map(_off);
  _off += span.size();
  return {{boost::asio::const_buffer(span.data(), span.size()), _off < _v.file.length()}};
}

// A receiving file already placed in the body is kept. The announced length is not used: append()
// maps new tails as bytes arrive.
void mem_file_body::reader::init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) {
  if (!_v.mfile) _v.mfile.emplace(false);
  ec = {};
}

// A buffer may be larger than the free tail, so it is spread over as many tails as it needs. The
// result is the full size, since nothing is left for the parser to offer again.
std::size_t mem_file_body::reader::append(boost::asio::const_buffer b) {
  auto src = static_cast<const char*>(b.data());
  std::size_t left = b.size();
  while (left) {
    auto tail = _v.mfile->map_tail();
    std::size_t n = std::min(left, tail.size());
    std::memcpy(tail.data(), src, n);
    _v.mfile->add_tail(n);
    src += n;
    left -= n;
  }
  return b.size();
}

// With an empty prefix, {"data", "a b", "x/y"} gives "/api/data/a%20b/x%2Fy", or
// "/api/data/a%20b/x/y" with last_is_path. No '/' is put between prefix and first segment, so a
// given prefix has to bring its own.
std::string api_target(std::string_view prefix, std::initializer_list<std::string_view> segments,
                       bool last_is_path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string t = prefix.empty() ? std::string("/api/") : std::string(prefix);
  std::size_t n = 0;
  for (auto seg : segments) {
    if (n++) t += '/';
    // n has already been raised for this segment, so it equals the size at the last one.
    const bool path = last_is_path && n == segments.size();
    // Unsigned, because a negative char is outside what isalnum() accepts and would index HEX
    // wrongly after the shift.
    for (unsigned char c : seg) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (path && c == '/')) {
        t += static_cast<char>(c);
      } else {
        t += '%';
        t += HEX[c >> 4];
        t += HEX[c & 15];
      }
    }
  }
  return t;
}

std::string basic_auth(std::string_view user, std::string_view password) {
  namespace b64 = boost::beast::detail::base64;
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  std::string out(b64::encoded_size(plain.size()), '\0');
  // encoded_size() only reserves room; encode() returns the length written. "a:b" becomes "YTpi".
  out.resize(b64::encode(out.data(), plain.data(), plain.size()));
  return "Basic " + out;
}

std::string quote_body(std::string_view body) {
  std::string q(body.substr(0, QUOTE_LIMIT));
  // The cast in the test keeps bytes from 0x80 up: as a signed char they would be negative and
  // turn into blanks.
  for (char& c : q)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return q;
}

network_helper::session::session(tulk::mem_file upload, put_callback cb)
    : _put(true), _upload(std::move(upload)), _put_cb(std::move(cb)) {
  put_req.version(11);
}

network_helper::session::session(get_callback cb) : _put(false), _get_cb(std::move(cb)) { get_req.version(11); }

// A session takes a place in the count until its last owner lets go, so a caller that keeps
// finished sessions can make new ones wait. One that was never started has no counter to lower.
network_helper::session::~session() {
  if (_bound) --*_bound;
}

network_helper::network_helper(boost::asio::io_context& loop, std::string host, std::string port)
    : _host(std::move(host)),
      _port(std::move(port)),
      _resolver(loop),
      _tls(tulk::connection::client_tls_context()) {}

// Sessions still queued are dropped without a call to their callbacks.
network_helper::~network_helper() {
  _waiting.clear();
  _idle.clear();
}

void network_helper::fail(const error_code& ec, std::string_view stage) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(stage.size()), stage.data(), ec.message().c_str());
  if (before_fail) before_fail();
  // _Exit() need not write out stdio buffers, so this is done here, after before_fail has had its
  // turn.
  std::fflush(nullptr);
  // The pools may still run: no static destructors under their feet.
  std::_Exit(255);
}

void network_helper::do_session(const std::shared_ptr<session>& s, const boost::asio::any_io_executor& ex) {
  if (s->_put) {
    auto& r = s->put_req;
    r.version(11);
    r.set(http::field::host, _host);
    r.set(http::field::user_agent, "tulk");
    r.set(http::field::content_type, "application/json");
    r.keep_alive(true);
    r.body().file = std::move(s->_upload);
    r.chunked(false);
    // Taken after the upload has moved into the body, because size() reads the length from there.
    r.content_length(mem_file_body::size(r.body()));
  } else {
    auto& r = s->get_req;
    r.version(11);
    r.set(http::field::host, _host);
    r.set(http::field::user_agent, "tulk");
    r.keep_alive(true);
  }
  if (s->_par) throw std::logic_error("network session started twice");
  // old excludes this session: with two others alive, 2 + 1 <= 3 opens a connection; with three,
  // the session waits unless a parked stream was found above.
  std::uint32_t old = (*_bound)++;
  s->_par = this;
  s->_bound = _bound;
  if (!_idle.empty()) {
    s->_stream = std::move(_idle.back());
    _idle.pop_back();
    s->_reused = true;
    do_send(s);
  } else if (old + 1 <= MAX_CONNECTIONS) {
    do_session_conn(s, ex);
  } else {
    _waiting.push_back(s);
  }
}

void network_helper::do_session_conn(const std::shared_ptr<session>& s, const boost::asio::any_io_executor& ex) {
  auto stream = std::make_unique<tls_stream>(ex, _tls);
  SSL* ssl = stream->native_handle();
  error_code not_ip;
  // Used only as a test: an error means that _host is a name and not an address literal.
  boost::asio::ip::make_address(_host, not_ip);
  bool ok = SSL_set_min_proto_version(ssl, TLS1_2_VERSION) == 1;
  if (ok && !not_ip) {
    // An address is matched against the certificate's IP entries; SNI
    // carries host names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), _host.c_str()) == 1;
  } else if (ok) {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, _host.c_str()) == 1 && SSL_set1_host(ssl, _host.c_str()) == 1;
  }
  // A name the TLS library refuses would leave the session hanging: fatal.
  if (!ok) fail(make_error_code(boost::system::errc::invalid_argument), "handshake");
  stream->set_verify_mode(boost::asio::ssl::verify_peer);
  s->_stream = std::move(stream);
  // Also reached from retry_fresh() and hand_on(), so the state of an earlier stream is cleared. A
  // failure on this one then counts as fatal.
  s->_reused = false;
  s->_buf.clear();
  // The addresses are kept for the helper's lifetime. Sessions started before the first lookup
  // ends each do their own, and the last result stays.
  if (!_endpoints.empty()) return do_connect(s);
  _resolver.async_resolve(_host, _port, [this, s](const error_code& ec, boost::asio::ip::tcp::resolver::results_type r) {
    if (ec) fail(ec, "resolve");
    _endpoints.assign(r.begin(), r.end());
    do_connect(s);
  });
}

void network_helper::do_connect(const std::shared_ptr<session>& s) {
  auto& tcp = boost::beast::get_lowest_layer(*s->_stream);
  // One deadline covers the attempts on all endpoints together. A deadline stays in force until
  // replaced, which is why the handshake, the write and the read each set their own.
  tcp.expires_after(CONNECT_TIME);
  tcp.async_connect(_endpoints, [this, s](const error_code& ec, const boost::asio::ip::tcp::endpoint&) {
    if (ec) fail(ec, "connect");
    do_handshake(s);
  });
}

void network_helper::do_handshake(const std::shared_ptr<session>& s) {
  boost::beast::get_lowest_layer(*s->_stream).expires_after(CONNECT_TIME);
  s->_stream->async_handshake(boost::asio::ssl::stream_base::client, [this, s](const error_code& ec) {
    if (ec) fail(ec, "handshake");
    do_send(s);
  });
}

void network_helper::do_send(const std::shared_ptr<session>& s) {
  boost::beast::get_lowest_layer(*s->_stream).expires_after(ANSWER_TIME);
  auto done = [this, s](const error_code& ec, std::size_t) {
    if (ec) {
      if (retry_fresh(s)) return;
      fail(ec, "write");
    }
    do_read(s);
  };
  if (s->_put) {
    http::async_write(*s->_stream, s->put_req, std::move(done));
  } else {
    http::async_write(*s->_stream, s->get_req, std::move(done));
  }
}

void network_helper::do_read(const std::shared_ptr<session>& s) {
  boost::beast::get_lowest_layer(*s->_stream).expires_after(ANSWER_TIME);
  auto done = [this, s](const error_code& ec, std::size_t n) {
    if (ec) {
      // Bytes of a partial header may sit unparsed in _buf, so both counts must be zero before the
      // request counts as unanswered and may be sent again.
      if (n == 0 && s->_buf.size() == 0 && retry_fresh(s)) return;
      fail(ec, "read");
    }
    on_answer(s);
  };
  if (s->_put) {
    // A PUT's answer is a status and a word: the parser's 8 MiB limit holds.
    s->_put_res.emplace();
    http::async_read(*s->_stream, s->_buf, *s->_put_res, std::move(done));
  } else {
    s->_get_res.emplace();
    // No limit, given as a number: Boost 1.74's parser takes an absent
    // limit for one below every length, which fails the read whenever the
    // header arrives without the body's first byte.
    s->_get_res->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read(*s->_stream, s->_buf, *s->_get_res, std::move(done));
  }
}

bool network_helper::retry_fresh(const std::shared_ptr<session>& s) {
  if (!s->_reused || s->_retried) return false;
  s->_retried = true;
  // The dead stream goes after this handler has returned.
  boost::asio::post(_resolver.get_executor(), [old = std::move(s->_stream)] {});
  // Only the answer parsers are reset. The request is still in the session, and a new body writer
  // starts at offset 0, so the whole body is sent again.
  s->_put_res.reset();
  s->_get_res.reset();
  do_session_conn(s, _resolver.get_executor());
  return true;
}

void network_helper::on_answer(const std::shared_ptr<session>& s) {
  bool keep;
  if (s->_put) {
    auto res = s->_put_res->release();
    keep = res.keep_alive();
    auto body = std::move(res.body());
    // The callback runs while this session still holds its stream and its place. If it starts
    // another session with three alive and none parked, that one queues, and hand_on() below can
    // give it this stream.
    s->_put_cb(std::move(body), res.base());
  } else {
    auto res = s->_get_res->release();
    keep = res.keep_alive();
    tulk::mem_file body;
    if (res.body().mfile) body = tulk::mem_file(std::move(*res.body().mfile));
    s->_get_cb(std::move(body), res.base());
  }
  hand_on(std::move(s->_stream), keep);
}

void network_helper::hand_on(std::unique_ptr<tls_stream> stream, bool keep_alive) {
  if (keep_alive) {
    if (_waiting.empty()) {
      _idle.push_back(std::move(stream));
      return;
    }
    auto next = std::move(_waiting.front());
    _waiting.pop_front();
    next->_stream = std::move(stream);
    // Marks the stream as one the server may have closed meanwhile, which allows the single retry.
    next->_reused = true;
    return do_send(next);
  }
  // Fetched beforehand because the handler takes over ownership while the call is being made; it
  // then keeps the stream alive until the shutdown ends, whatever its result.
  auto* raw = stream.get();
  boost::beast::get_lowest_layer(*raw).expires_after(SHUTDOWN_TIME);
  raw->async_shutdown([stream = std::shared_ptr<tls_stream>(std::move(stream))](const error_code&) {});
  if (_waiting.empty()) return;
  auto next = std::move(_waiting.front());
  _waiting.pop_front();
  // The queue stores no executor, so the resolver's is used for a session that waited.
  do_session_conn(next, _resolver.get_executor());
}

}  // namespace tulk::convert
