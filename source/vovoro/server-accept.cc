// Accepting connections and telling the protocol sessions (TLS with the
// tag "tulk/1.1") from HTTPS and plain HTTP, which go to the HTTP front.
// With network threads, a TLS client has its socket moved to one of them
// before the handshake: a protocol session lives there, and so does an
// HTTPS connection (the front takes its API requests to the main loop).
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <cstring>

#include <unistd.h>

#include "vovoro/server-priv.hh"
#include "vovoro/tls-hello.hh"

namespace tulk {

namespace asio = boost::asio;
namespace cbw = cb_wrapper_PRIV;
using boost::system::error_code;
using Conn = vovoro_server::PRIV::HttpConnection;

namespace {

// The most bytes read to find the end of a ClientHello (one TLS record).
constexpr std::size_t kMostHello = 5 + 16384;

}  // namespace

void vovoro_server::PRIV::do_accept() {
  acceptor.do_accept(cbw::make<Acceptor::AccOp>([this](const error_code& ec, tcp::socket&& socket) {
    if (ec) return print("accept err: ", ec.message());
    do_handshake(std::move(socket));
    if (stop_sig.level() == 0) do_accept();
  }));
}

void vovoro_server::PRIV::arm_guard(const std::shared_ptr<Conn>& c) {
  c->guard.expires_after(handshake_limit);
  c->guard.async_wait([weak = std::weak_ptr<Conn>(c)](const error_code& ec) {
    auto conn = weak.lock();
    if (ec || !conn) return;
    print("handshake err: ", "timed out");
    error_code ignored;
    if (conn->ssl_stream)
      conn->ssl_stream->lowest_layer().close(ignored);
    else
      conn->socket.close(ignored);
  });
}

void vovoro_server::PRIV::do_handshake(tcp::socket&& socket) {
  auto c = std::make_shared<Conn>(std::move(socket), main_loop);
  arm_guard(c);
  boost::beast::async_detect_ssl(c->socket, c->buffer, [this, c](const error_code& ec, bool tls) {
    if (ec) {
      c->guard.cancel();
      del_session(&c->loop);
      return print("ssl detection err: ", ec.message());
    }
    on_detected(c, tls);
  });
}

void vovoro_server::PRIV::on_detected(const std::shared_ptr<Conn>& c, bool tls) {
  if (!tls) {
    c->guard.cancel();
    return http.redirect_to_ssl(std::move(c->socket), std::move(c->buffer));
  }
  if (net_threads.empty()) return start_handshake(c);
  read_hello(c);
}

void vovoro_server::PRIV::read_hello(const std::shared_ptr<Conn>& c) {
  const auto bytes = [&c] {
    const auto d = c->buffer.data();
    return std::string_view(static_cast<const char*>(d.data()), d.size());
  };
  const std::size_t size = tls_record_size(bytes());
  if (size != 0 && c->buffer.size() >= std::min(size, kMostHello)) return on_hello(c);
  const std::size_t want = (size == 0 ? 5 : std::min(size, kMostHello)) - c->buffer.size();
  c->socket.async_read_some(c->buffer.prepare(want), [this, c](const error_code& ec, std::size_t n) {
    if (ec) {
      c->guard.cancel();
      del_session(&c->loop);
      return print("ssl detection err: ", ec.message());
    }
    c->buffer.commit(n);
    read_hello(c);
  });
}

void vovoro_server::PRIV::on_hello(const std::shared_ptr<Conn>& c) {
  // A socket belongs to the loop it was made on: the descriptor moves into
  // a new one of the chosen loop, with the bytes read so far. (Should that
  // loop have ended at a stop, the connection closes with it.)
  c->guard.cancel();
  Loop& l = next_loop();
  tcp::socket socket(l.io);
  error_code ec;
  const tcp protocol = c->socket.local_endpoint(ec).protocol();
  if (!ec) {
    const tcp::socket::native_handle_type fd = c->socket.release(ec);
    if (!ec) {
      socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (ec) {
    del_session(&c->loop);
    return print("handshake err: ", ec.message());
  }
  auto moved = std::make_shared<Conn>(std::move(socket), l);
  moved->buffer = std::move(c->buffer);
  asio::post(l.io, [this, moved] {
    arm_guard(moved);
    start_handshake(moved);
  });
}

void vovoro_server::PRIV::start_handshake(const std::shared_ptr<Conn>& c) {
  c->ssl_stream.reset();
  c->ssl_stream.emplace(std::move(c->socket), ssl_ctx);
  c->ssl_stream->async_handshake(asio::ssl::stream_base::server, c->buffer.data(),
                                 [this, c](const error_code& ec, std::size_t used) {
                                   if (ec) {
                                     c->guard.cancel();
                                     del_session(&c->loop);
                                     return print("handshake err: ", ec.message());
                                   }
                                   on_handshake(c, used);
                                 });
}

void vovoro_server::PRIV::on_handshake(const std::shared_ptr<Conn>& c, std::size_t used) {
  c->guard.cancel();
  if (used != c->buffer.size()) {
    del_session(&c->loop);
    return print("handshake err: ", "lost buffer");
  }
  c->buffer.consume(c->buffer.size());
  const unsigned char* name = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(c->ssl_stream->native_handle(), &name, &len);
  const bool tulk = len == 8 && std::memcmp(name, "tulk/1.1", 8) == 0;
  if (!tulk) return http.serve(std::move(*c->ssl_stream), std::move(c->buffer), c->loop.io);

  auto s = std::make_shared<Session>();
  s->loop = &c->loop;
  add_session(s);
  // The stream stays a member of the connection record, which it keeps
  // alive.
  server_end end(std::shared_ptr<connection::tls_stream>(c, &*c->ssl_stream));
  recv_request(*s, std::move(end));
}

}  // namespace tulk
